import { readFile } from "node:fs/promises";

// A small service with generics, classes and async code.
export interface Item<T> {
  id: number;
  value: T;
  tags?: string[];
}

export class Store<T> {
  private items = new Map<number, Item<T>>();

  constructor(private readonly name: string) {}

  add(item: Item<T>): void {
    if (this.items.has(item.id)) {
      throw new Error(`duplicate id ${item.id} in ${this.name}`);
    }
    this.items.set(item.id, item);
  }

  /* Returns the items whose tags include `tag`. */
  byTag(tag: string): Item<T>[] {
    return [...this.items.values()].filter((i) => i.tags?.includes(tag) ?? false);
  }
}

async function load(path: string): Promise<number> {
  const text = await readFile(path, "utf8");
  const count = text.split(/\r?\n/).length * 2 + 0x1f;
  return count > 10 ? count : -1;
}

type Shape = { kind: "circle"; r: number } | { kind: "square"; side: number };
const area = (s: Shape) => (s.kind === "circle" ? Math.PI * s.r ** 2 : s.side * s.side);

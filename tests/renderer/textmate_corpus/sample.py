import os
from typing import Iterable


class Counter:
    """Counts words in files."""

    def __init__(self, root: str = ".") -> None:
        self.root = root
        self.counts: dict[str, int] = {}

    def add(self, words: Iterable[str]) -> int:
        n = 0
        for w in words:
            self.counts[w] = self.counts.get(w, 0) + 1
            n += 1
        return n


@staticmethod
def main(argv=None):
    path = os.path.join("a", 'b', f"{argv!r} and {1 + 2}")
    if path and not argv:
        print(r"raw\n", 3.5e-2, 0xFF, True, None)  # comment
    return lambda x: x * 2

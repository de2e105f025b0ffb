# Writes golden_cases.inc from golden_cases.list and, when given, the output of
# a run with ZARVO_PRINT_GOLDEN=1 (reviewed by hand before it is kept).
import json, re, sys
rows = [l.rstrip('\n').split('|', 3) for l in open('golden_cases.list') if l.strip()]
seen = {}
if len(sys.argv) > 1:
    txt = open(sys.argv[1]).read()
    parts = re.split(r'^=== (.*)$', txt, flags=re.M)
    for i in range(1, len(parts), 2):
        body = parts[i + 1].lstrip('\n')
        body = re.split(r'\n(?:\[  |/work/|\S+\.cpp:\d+)', body)[0]
        seen[parts[i]] = body.rstrip('\n')
out = []
for name, seed, cmd, args in rows:
    expected = seen.get(name, '')
    out.append('{%s, %s, "%s", R"json(%s)json",\n R"json(%s)json"},' % (json.dumps(name), seed, cmd, args, expected))
open('golden_cases.inc', 'w').write('\n'.join(out) + '\n')

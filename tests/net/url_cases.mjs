// The table of URL cases (tests/data/url_cases.json) against Node's URL, which
// follows the browsers' parsing rules. The unit tests check kiv's parser
// against the same table, so the two agree wherever the table does.
//
//   node url_cases.mjs TABLE           fails on any case where Node disagrees
//   node url_cases.mjs TABLE --write   fills in the expectations from Node
//
// Cases with a "departs" note are where kiv knowingly reads a URL differently;
// they keep their written expectations and are not compared.
import { readFileSync, writeFileSync } from "node:fs";

const [, , file, mode] = process.argv;
if (!file || (mode !== undefined && mode !== "--write")) {
  console.error("usage: node url_cases.mjs TABLE [--write]");
  process.exit(2);
}

const fields = ["href", "protocol", "username", "password", "hostname", "port", "pathname", "search", "hash"];

function observe(input) {
  let url;
  try {
    url = new URL(input);
  } catch {
    return { failure: true };
  }
  const seen = {};
  for (const f of fields) seen[f] = url[f];
  return seen;
}

const groups = JSON.parse(readFileSync(file, "utf8"));
let compared = 0;
const wrong = [];
for (const group of groups) {
  for (const [i, c] of group.cases.entries()) {
    if (c.departs) continue;
    const seen = observe(c.input);
    if (mode === "--write") {
      group.cases[i] = { input: c.input, ...seen };
      continue;
    }
    compared++;
    const expected = {};
    for (const f of ["failure", ...fields]) if (f in c) expected[f] = c[f];
    if (JSON.stringify(expected) !== JSON.stringify(seen)) {
      wrong.push(`${JSON.stringify(c.input)}\n  table: ${JSON.stringify(expected)}\n  node:  ${JSON.stringify(seen)}`);
    }
  }
}

if (mode === "--write") {
  // One case per line, so that a change shows as a change of its line;
  // invisible characters (spaces other than ' ', marks, format controls)
  // written as escapes.
  const visible = (c) =>
    JSON.stringify(c).replace(/[^\p{L}\p{N}\p{P}\p{S} ]/gu, (ch) =>
      [...ch].map((u) => "\\u" + u.codePointAt(0).toString(16).padStart(4, "0")).join(""));
  const text = groups
    .map((g) => {
      const cases = g.cases.map((c) => "    " + visible(c)).join(",\n");
      return `  {"about": ${JSON.stringify(g.about)},\n   "cases": [\n${cases}\n  ]}`;
    })
    .join(",\n");
  writeFileSync(file, `[\n${text}\n]\n`);
  process.exit(0);
}
if (compared === 0) {
  console.error(`${file}: no cases`);
  process.exit(1);
}
if (wrong.length > 0) {
  console.error(`Node's URL disagrees with the table in ${wrong.length} case(s):\n${wrong.join("\n")}`);
  process.exit(1);
}
console.log(`${compared} cases agree with Node ${process.version}`);

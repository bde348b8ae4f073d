// Parses every case of a corpus with the URL Standard's reference implementation and prints one
// line per case: the input and base in hex, then "fail", or the href, hostname, port, pathname and
// origin, each in hex (UTF-8), separated by spaces.
"use strict";
const fs = require("fs");
const path = require("path");
const { URL } = require(path.join(__dirname, "node_modules", "whatwg-url"));

const hex = (text) => Buffer.from(text, "utf8").toString("hex") || "-";
const corpus = JSON.parse(fs.readFileSync(process.argv[2], "utf8"));
for (const entry of corpus) {
  const [input, base] = typeof entry === "string" ? [entry, undefined] : entry;
  let fields;
  try {
    const url = base === undefined ? new URL(input) : new URL(input, base);
    fields = [url.href, url.hostname, url.port, url.pathname, url.origin].map(hex);
  } catch {
    fields = ["fail"];
  }
  console.log([hex(input), base === undefined ? "none" : hex(base), ...fields].join(" "));
}

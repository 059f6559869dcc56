#!/usr/bin/env node
// Validates CI workflow files against the schema of the workflow syntax (@action-validator/core,
// pinned by package-lock.json): prints each error with its place and exits 1 when any file has one.
//   node tools/ci/validate-workflow.js FILE...
"use strict";
const fs = require("fs");
const { validateWorkflow } = require("@action-validator/core");

const files = process.argv.slice(2);
if (files.length === 0) {
  console.error("usage: validate-workflow.js FILE...");
  process.exit(2);
}
let failed = false;
for (const file of files) {
  const state = validateWorkflow(fs.readFileSync(file, "utf8"));
  if (state.errors.length === 0) {
    console.log(`validate-workflow.js: ${file}: valid`);
    continue;
  }
  failed = true;
  for (const e of state.errors) {
    const where = e.path || (e.location ? `line ${e.location.line}, column ${e.location.column}` : "");
    console.error(`validate-workflow.js: ${file}: ${where ? where + ": " : ""}${e.title}${e.detail ? ": " + e.detail : ""}`);
  }
}
process.exit(failed ? 1 : 0);

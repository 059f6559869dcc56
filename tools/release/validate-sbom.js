#!/usr/bin/env node
// Validates a CycloneDX 1.5 JSON bill of materials against the official schema that the
// CycloneDX library ships (with its SPDX licence list and signature schemas), strictly.
//   node validate-sbom.js FILE
'use strict';
const fs = require('fs');
const CDX = require('@cyclonedx/cyclonedx-library');

const file = process.argv[2];
if (!file) {
  console.error('usage: validate-sbom.js FILE');
  process.exit(2);
}
// The format version as the library names it: its version enumeration holds these strings.
const formatVersion = '1.5';
const validator = new CDX.Validation.JsonStrictValidator(formatVersion);
validator.validate(fs.readFileSync(file, 'utf8')).then((errors) => {
  if (errors === null) {
    console.log(`${file}: valid CycloneDX ${formatVersion}`);
    return;
  }
  console.error(`${file}: not valid CycloneDX ${formatVersion}:\n${JSON.stringify(errors, null, 2)}`);
  process.exit(1);
}, (error) => {
  console.error(`${file}: cannot validate: ${error.message}`);
  process.exit(1);
});

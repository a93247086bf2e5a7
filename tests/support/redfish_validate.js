// Validates JSON documents against DMTF's Redfish schemas with Ajv.
//
//   node redfish_validate.js SCHEMA_DIR SCHEMA_FILE=DOCUMENT ...
//
// Every *.json of SCHEMA_DIR is registered under its published URL
// (http://redfish.dmtf.org/schemas/v1/<file>), and under its own $id where
// that differs, so that the schemas' references resolve offline. Each
// DOCUMENT is checked against the schema of SCHEMA_FILE (for example
// LogEntry.v1_21_0.json); one line per document, "valid PATH" or
// "invalid PATH: ERRORS". Exit status 0 when all are valid, 1 when one is not,
// 2 when the schemas cannot be read.
'use strict';

const fs = require('fs');
const path = require('path');
const Ajv = require('ajv');

const kBase = 'http://redfish.dmtf.org/schemas/v1/';

function loadSchemas(ajv, dir) {
  for (const file of fs.readdirSync(dir).filter((f) => f.endsWith('.json'))) {
    const schema = JSON.parse(fs.readFileSync(path.join(dir, file), 'utf8'));
    const url = kBase + file;
    if (schema.$id === url) {
      ajv.addSchema(schema);
      continue;
    }
    const copy = Object.assign({}, schema);
    delete copy.$id;
    ajv.addSchema(copy, url);
    if (schema.$id)
      ajv.addSchema(schema);
  }
}

function main(argv) {
  if (argv.length < 1) {
    console.error('usage: redfish_validate.js SCHEMA_DIR SCHEMA_FILE=DOCUMENT ...');
    return 2;
  }
  // The schemas name their own meta-schema and annotation keywords: the
  // meta-schema is not checked, unknown keywords are left alone, and formats
  // (date-time, uri-reference) are checked in full.
  const ajv = new Ajv({schemaId: '$id', validateSchema: false, format: 'full', allErrors: true});
  try {
    loadSchemas(ajv, argv[0]);
  } catch (e) {
    console.error('cannot read the schemas in ' + argv[0] + ': ' + e.message);
    return 2;
  }
  let status = 0;
  for (const pair of argv.slice(1)) {
    const at = pair.indexOf('=');
    const schemaFile = pair.slice(0, at);
    const document = pair.slice(at + 1);
    let validate;
    try {
      validate = ajv.getSchema(kBase + schemaFile);
    } catch (e) {
      console.error('schema ' + schemaFile + ': ' + e.message);
      return 2;
    }
    if (!validate) {
      console.error('no schema ' + schemaFile + ' in ' + argv[0]);
      return 2;
    }
    let data;
    try {
      data = JSON.parse(fs.readFileSync(document, 'utf8'));
    } catch (e) {
      console.log('invalid ' + document + ': not JSON: ' + e.message);
      status = 1;
      continue;
    }
    if (validate(data)) {
      console.log('valid ' + document);
    } else {
      console.log('invalid ' + document + ': ' + ajv.errorsText(validate.errors));
      status = 1;
    }
  }
  return status;
}

process.exitCode = main(process.argv.slice(2));

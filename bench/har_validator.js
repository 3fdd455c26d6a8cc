// Validates an archive with the npm har-validator, the way a program using it
// would: read the file, parse it, validate the whole archive.
//   node bench/har_validator.js FILE
// Exit status 0 when valid, 1 with the number of errors on standard error
// when not.
'use strict';
const fs = require('fs');
const validator = require('har-validator');

const data = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
validator.har(data).then(
  () => process.exit(0),
  (e) => {
    process.stderr.write(`${(e.errors || []).length} errors\n`);
    process.exit(1);
  });

'use strict';
// A Node HTTP-client logger: axios with axios-har-tracker, which records
// axios's own lower-case method names ("get", "post", ...).
//   node record-axios.js BASE_URL OUT_FILE
const axios = require('axios');
const { AxiosHarTracker } = require('axios-har-tracker');
const fs = require('fs');

const [base, out] = process.argv.slice(2);

(async () => {
  const tracker = new AxiosHarTracker(axios);
  const first = await axios.get(base + '/');
  const cookie = first.headers['set-cookie'][0].split(';')[0];
  await axios.get(base + '/style.css', { headers: { Cookie: cookie } });
  await axios.post(base + '/submit', 'name=Ann+Smith&note=a%26b%3Dc+d',
                   { headers: { 'Content-Type': 'application/x-www-form-urlencoded', Cookie: cookie } });
  await axios.put(base + '/api/item', { id: 7, name: 'seven' }, { headers: { Cookie: cookie } });
  await axios.head(base + '/api/item', { headers: { Cookie: cookie } });
  fs.writeFileSync(out, JSON.stringify(tracker.getGeneratedHar(), null, 2) + '\n');
  console.error('record-producers: axios wrote ' + tracker.getGeneratedHar().log.entries.length + ' entries to ' + out);
})().catch((err) => {
  console.error('record-producers: axios: ' + (err && err.stack || err));
  process.exit(1);
});

// Runs the relvane media type's webhook script the way Zabbix does (a function
// body called with the parameters as JSON text in `value`), with stand-ins
// for Zabbix's HttpRequest and Zabbix objects. Reads {"script", "cases"} on
// standard input; prints one result per case: the returned text or the
// thrown error, with the requests made and the headers they carried.
'use strict';
const fs = require('fs');
const input = JSON.parse(fs.readFileSync(0, 'utf8'));
const body = new Function('value', 'HttpRequest', 'Zabbix', input.script);

const results = input.cases.map((c) => {
  const seen = { requests: [], logs: [] };
  function HttpRequest() {
    const headers = [];
    this.addHeader = (h) => { headers.push(h); };
    this.clearHeader = () => { headers.length = 0; };
    this.post = (url, data) => {
      seen.requests.push({ method: 'POST', url: url, data: data, headers: headers.slice() });
      if (c.transport_error) throw c.transport_error;
      return c.body || '';
    };
    this.get = (url) => {
      seen.requests.push({ method: 'GET', url: url, headers: headers.slice() });
      if (c.transport_error) throw c.transport_error;
      return '';
    };
    this.getStatus = () => c.status;
  }
  const Zabbix = { log: (level, msg) => { seen.logs.push([level, msg]); } };
  try {
    return { returned: body(JSON.stringify(c.params), HttpRequest, Zabbix), seen: seen };
  } catch (e) {
    return { thrown: String(e), thrownType: typeof e, seen: seen };
  }
});
process.stdout.write(JSON.stringify(results));

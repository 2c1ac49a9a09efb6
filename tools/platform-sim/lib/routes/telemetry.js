'use strict';
// The telemetry service: the client's log and error reports, POSTed as JSON to
// the admin server. The request log keeps each body for the tests; the reply
// only says whether the report had the shape the service takes.

function report(member) {
  return (ctx) => {
    let doc;
    try {
      doc = JSON.parse(Buffer.from(ctx.body || '').toString('utf8'));
    } catch (e) {
      return ctx.json({ error: 'body is not JSON' }, 400);
    }
    const body = member ? doc && doc[member] : doc;
    if (body === null || typeof body !== 'object' || Array.isArray(body)) {
      return ctx.json({ error: member ? `no "${member}" object` : 'not an object' }, 400);
    }
    for (const [key, value] of Object.entries(body)) {
      const ok = key === 'additional_info'
        ? Array.isArray(value) && value.every((text) => typeof text === 'string')
        : typeof value === 'string';
      if (!ok) return ctx.json({ error: `"${key}" is not a text` }, 400);
    }
    return ctx.json({ status: 'ok' });
  };
}

module.exports = [
  { server: 'admin', method: 'POST', path: 'collect_logdata/.json', handler: report('logdata') },
  { server: 'admin', method: 'POST', path: 'collect_errordata/.json', handler: report(null) },
];

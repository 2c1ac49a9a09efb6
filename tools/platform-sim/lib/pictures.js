'use strict';
// Pictures the simulator makes itself (the content's artwork, account
// pictures), and its own address as the asking client reached it, for the
// addresses of those pictures.

// Only a loopback host:port goes into the addresses we hand out.
function hostOf(ctx) {
  const h = String(ctx.req.headers.host || '');
  return /^(127\.0\.0\.1|localhost|\[::1\]):\d{1,5}$/.test(h) ? h : `127.0.0.1:${ctx.sim.info.port}`;
}

// A gradient with the name's initials, its colour and size from the name.
function svg(name) {
  let hash = 0;
  for (const c of name) hash = (hash * 31 + c.charCodeAt(0)) >>> 0;
  const hue = hash % 360;
  const label = name.replace(/\.svg$/, '').split('-').map((w) => w[0] || '').join('').toUpperCase().slice(0, 3);
  const wide = /background|article|login/.test(name);
  const [w, h] = wide ? [1280, 720] : /boxart/.test(name) ? [300, 400] : [128, 128];
  return `<svg xmlns="http://www.w3.org/2000/svg" width="${w}" height="${h}" viewBox="0 0 ${w} ${h}">` +
    `<defs><linearGradient id="g" x1="0" y1="0" x2="1" y2="1"><stop offset="0" stop-color="hsl(${hue},55%,38%)"/>` +
    `<stop offset="1" stop-color="hsl(${(hue + 40) % 360},60%,16%)"/></linearGradient></defs>` +
    `<rect width="${w}" height="${h}" fill="url(#g)"/>` +
    `<text x="50%" y="54%" font-family="Helvetica, Arial, sans-serif" font-size="${Math.round(Math.min(w, h) / 3)}" font-weight="700" ` +
    `fill="rgba(255,255,255,0.85)" text-anchor="middle" dominant-baseline="middle">${label}</text></svg>`;
}

const NAME = /^[a-z0-9-]{1,80}\.svg$/;

// The reply for a picture name, or a 404 for a name we do not make.
function pictureReply(ctx, name) {
  if (!NAME.test(name)) return ctx.json({ error: 'not found' }, 404);
  return { status: 200, headers: { 'content-type': 'image/svg+xml', 'access-control-allow-origin': '*' }, body: Buffer.from(svg(name)) };
}

module.exports = { hostOf, svg, pictureReply };

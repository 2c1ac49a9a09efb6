// The page's own HTTP requests (GET only), with a time-out.
export async function get(url, { timeoutMs = 30000, as = 'text' } = {}) {
  const controller = typeof AbortController !== 'undefined' ? new AbortController() : null;
  const timer = controller ? setTimeout(() => controller.abort(), timeoutMs) : null;
  try {
    const res = await fetch(url, { signal: controller ? controller.signal : undefined, credentials: 'omit' });
    const body = await res.text();
    let parsed = body;
    if (as === 'json') {
      try { parsed = JSON.parse(body); } catch { parsed = null; }
    }
    return { status: res.status, body: parsed };
  } finally {
    if (timer) clearTimeout(timer);
  }
}

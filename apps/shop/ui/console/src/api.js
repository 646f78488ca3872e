// Calls to the server's routes. A refused or failed call becomes an ApiError
// that carries what the server said, so that every screen shows it the same
// way (errorText).

export class ApiError extends Error {
  constructor(method, path, status, body) {
    super(`${method} ${path}: ${status}`)
    this.method = method
    this.path = path
    this.status = status // 0 when the server did not answer at all
    this.body = body && typeof body === 'object' ? body : {}
  }
}

// The reply's "detail", else its "message", else its "error", else the
// method and path, a colon and the status.
export function errorText(err) {
  if (!(err instanceof ApiError)) return String(err?.message || err)
  const b = err.body
  return b.detail || b.message || b.error || `${err.method} ${err.path}: ${err.status}`
}

// call('PUT', '/api/admin/config', { json: {...} }) or with a raw body and
// headers: call('POST', path, { body: file, headers: {...} }). A call with a
// timeout (milliseconds) that gets no answer in time counts as unanswered.
export async function call(method, path, { json, body, headers, timeout } = {}) {
  const init = { method, headers: { ...(headers || {}) }, credentials: 'same-origin', cache: 'no-store' }
  if (timeout) init.signal = AbortSignal.timeout(timeout)
  if (json !== undefined) {
    init.headers['Content-Type'] = 'application/json'
    init.body = JSON.stringify(json)
  } else if (body !== undefined) {
    init.body = body
  }
  let res
  try {
    res = await fetch(path, init)
  } catch {
    throw new ApiError(method, path, 0, null)
  }
  let text
  try {
    text = await res.text()
  } catch {
    throw new ApiError(method, path, 0, null)
  }
  let data = null
  if (text) {
    try {
      data = JSON.parse(text)
    } catch {
      data = null
    }
  }
  if (!res.ok) throw new ApiError(method, path, res.status, data)
  return data
}

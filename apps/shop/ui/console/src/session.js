// What every section shares: the floor view polled every 3 seconds, whether
// staff must sign in, whether the server answers, and the shop's theme.
import { reactive } from 'vue'
import { call, errorText } from './api.js'
import { applyTheme } from '../shared/ui.js'

export const POLL_MS = 3000
// A server that takes longer than this over the floor counts as not
// answering; it also keeps calls from piling up behind a hung one.
const FLOOR_TIMEOUT_MS = 2500

export const session = reactive({
  phase: 'loading', // 'loading', 'signin' or 'ready'
  floor: null,
  offline: false, // the last floor call got no proper answer
  offlineText: '',
  themeWanted: false, // load the theme after the next successful floor call (after a sign-in)
  timezone: '', // the shop's zone, for the times the console writes itself
})

let timer = null
let polling = false
let setupAnswer = null
// Sets each theme entry k as the style variable --k on the root element,
// and drops the entries of an earlier theme (shared with the lanes' screens).
export { applyTheme }

export async function loadTheme() {
  try {
    const cfg = await call('GET', '/api/admin/config')
    applyTheme(cfg?.store?.theme)
    session.timezone = cfg?.store?.timezone || 'UTC'
    return cfg
  } catch {
    return null // the theme is decoration: a failure leaves the defaults
  }
}

export async function pollFloor() {
  if (polling) return
  polling = true
  try {
    session.floor = await call('GET', '/api/floor', { timeout: FLOOR_TIMEOUT_MS })
    session.offline = false
    session.phase = 'ready'
    if (session.themeWanted) {
      session.themeWanted = false
      loadTheme()
    }
  } catch (err) {
    if (err.status === 401) {
      session.phase = 'signin'
      session.offline = false
      session.floor = null
      session.themeWanted = true
      return
    }
    session.offline = true
    session.offlineText = errorText(err)
  } finally {
    polling = false
  }
}

// Whether the server still waits for its set-up: asked on load beside the
// floor, so that a sign-in card need not wait for one more call.
export function setupNeeded() {
  const answer = setupAnswer || call('GET', '/api/setup')
  setupAnswer = null
  return answer
}

export function startPolling() {
  if (timer) return
  setupAnswer = call('GET', '/api/setup')
  setupAnswer.catch(() => {}) // read by the sign-in card, if it is shown
  pollFloor()
  loadTheme()
  timer = setInterval(pollFloor, POLL_MS)
}

export function signedIn() {
  session.themeWanted = true
  return pollFloor()
}

// What every section shares: the floor view polled every 2 seconds, whether
// staff must sign in, whether the server answers, the shop's theme, and
// signing out (by hand, or after a while without use).
import { reactive } from 'vue'
import { call, errorText } from './api.js'
import { count } from './format.js'
import { closePin } from './pin.js'
import { applyTheme } from '../shared/ui.js'

export const POLL_MS = 2000
// No answer for this long since the last one (a poll every 2 s) reports the
// server as not answering, as soon as a stopped one is; the call itself goes
// on, so a slow server still gets its floor shown.
const SILENCE_MS = 2900
// A call is given up only after this: it keeps calls from piling up behind a hung one.
const FLOOR_TIMEOUT_MS = 10000
const SETUP_TIMEOUT_MS = 2500
export const DEFAULT_IDLE_MINUTES = 30

export const session = reactive({
  phase: 'loading', // 'loading', 'signin' or 'ready'
  floor: null,
  offline: false, // the last floor call got no proper answer
  offlineText: '',
  themeWanted: false, // load the theme after the next successful floor call (after a sign-in)
  timezone: '', // the shop's zone, for the times the console writes itself
  idleMinutes: DEFAULT_IDLE_MINUTES,
  signedOutNote: '', // why the sign-in card is shown again
  clockSkew: 0, // the server's clock less the browser's, in milliseconds
  who: null, // the signed-in staff member ({ name, role }), for a shared PC
})

let timer = null
let lastAnswer = 0 // when the floor last answered (Date.now)
let asked = false // the floor is polled once the set-up answer allows it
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
    session.idleMinutes = cfg?.store?.idleMinutes || DEFAULT_IDLE_MINUTES
    return cfg
  } catch {
    return null // the theme is decoration: a failure leaves the defaults
  }
}

export async function pollFloor() {
  if (polling) return
  polling = true
  const since = Math.max(lastAnswer, Date.now() - POLL_MS)
  const silence = setTimeout(() => {
    session.offline = true
    session.offlineText = ''
  }, Math.max(0, since + SILENCE_MS - Date.now()))
  try {
    const floor = await call('GET', '/api/floor', { timeout: FLOOR_TIMEOUT_MS })
    lastAnswer = Date.now()
    const at = Date.parse(floor?.at)
    if (!Number.isNaN(at)) session.clockSkew = at - Date.now()
    session.floor = floor
    session.offline = false
    session.phase = 'ready'
    if (session.themeWanted) {
      session.themeWanted = false
      loadTheme()
    }
  } catch (err) {
    // A poll still on its way when the page signed out keeps the note
    // saying why.
    if (err.status === 401) return session.phase === 'signin' ? undefined : toSignIn()
    session.offline = true
    session.offlineText = errorText(err)
  } finally {
    clearTimeout(silence)
    polling = false
  }
}

function toSignIn(note = '') {
  closePin(null) // a confirmation asked before is no one's now
  session.phase = 'signin'
  session.offline = false
  session.floor = null
  session.who = null
  session.themeWanted = true
  session.signedOutNote = note
}

// Whether the server still waits for its set-up: asked once on load, and
// read again by the sign-in card.
export function setupNeeded() {
  const answer = setupAnswer || call('GET', '/api/setup', { timeout: SETUP_TIMEOUT_MS })
  setupAnswer = null
  return answer
}

// The set-up answer says whether this browser is signed in: a page that is
// not asks nothing it would be refused (a refusal shows as an error in the
// browser's console).
export async function startPolling() {
  if (timer) return
  timer = setInterval(() => asked && session.phase !== 'signin' && pollFloor(), POLL_MS)
  const first = call('GET', '/api/setup', { timeout: SETUP_TIMEOUT_MS })
  setupAnswer = first
  first.catch(() => {}) // read by the sign-in card, if it is shown
  let answer = null
  try {
    answer = await first
  } catch (err) {
    asked = true // the polls try again, and a refusal then shows the sign-in
    session.offline = true
    session.offlineText = errorText(err)
    return
  }
  asked = true
  if (answer && answer.signedIn === false) {
    setupAnswer = first
    return toSignIn()
  }
  // Signed in: the sections show at once and each reads what it needs; the
  // floor follows.
  session.phase = 'ready'
  session.themeWanted = false
  loadTheme()
  pollFloor()
  call('GET', '/api/admin/session').then((who) => (session.who = who), () => {})
}

export function signedIn(who) {
  session.who = who || null
  session.themeWanted = true
  session.signedOutNote = ''
  markUse()
  return pollFloor()
}

// Ends the session on the server and shows the sign-in card; a failed call
// still leaves the page signed out.
export async function signOut(note = '') {
  try {
    await call('POST', '/api/admin/logout', { json: {}, timeout: SETUP_TIMEOUT_MS })
  } catch {
    // the cookie may already be gone; the page forgets the session either way
  }
  setupAnswer = Promise.resolve({ needed: false, signedIn: false }) // a shop with staff is set up
  toSignIn(note)
}

// Use of the page (a key, a click, a touch, a scroll) restarts the idle
// time; the page signs out once it has been idle for the shop's minutes.
let lastUse = Date.now()
export function markUse() {
  lastUse = Date.now()
}
export function idleCheck(now = Date.now()) {
  if (session.phase !== 'ready') return
  if (now - lastUse < session.idleMinutes * 60000) return
  signOut(`Вы вышли автоматически: консолью не пользовались ${count(session.idleMinutes, ['минуту', 'минуты', 'минут'])}.`)
}

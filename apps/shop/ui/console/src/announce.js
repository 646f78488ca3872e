// A new waiting customer is announced with a short sound and, where the
// browser allows it, a system notification, so that someone away from the
// screen hears of it. Browsers play sound only after the page has been used
// once; until then only the notification goes out.
let audio = null

// Made on the first use of the page, when browsers allow it.
export function unlockSound() {
  if (audio || typeof AudioContext === 'undefined') return
  try {
    audio = new AudioContext()
  } catch {
    audio = null
  }
}

function beep() {
  if (!audio) return
  if (audio.state === 'suspended') audio.resume().catch(() => {})
  const t = audio.currentTime
  for (const [at, hz] of [[0, 880], [0.18, 1175]]) {
    const osc = audio.createOscillator()
    const gain = audio.createGain()
    osc.frequency.value = hz
    gain.gain.setValueAtTime(0.0001, t + at)
    gain.gain.exponentialRampToValueAtTime(0.25, t + at + 0.02)
    gain.gain.exponentialRampToValueAtTime(0.0001, t + at + 0.15)
    osc.connect(gain).connect(audio.destination)
    osc.start(t + at)
    osc.stop(t + at + 0.16)
  }
}

export const notificationsAsked = () => typeof Notification === 'undefined' || Notification.permission !== 'default'
export const notificationsAllowed = () => typeof Notification !== 'undefined' && Notification.permission === 'granted'

// Asked once, from the shop settings: a browser asks its user only after a click.
export async function askNotifications() {
  if (typeof Notification === 'undefined') return 'unsupported'
  try {
    return await Notification.requestPermission()
  } catch {
    return Notification.permission
  }
}

export function announce(title, body, tag) {
  beep()
  if (!notificationsAllowed()) return
  try {
    new Notification(title, { body, tag })
  } catch {
    // some browsers allow notifications only from a service worker
  }
}

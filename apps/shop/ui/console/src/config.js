// The shop configuration as the sections that edit it share it: the
// console view is loaded, a copy is edited, and the whole document goes back
// with a manager's PIN.
import { ref } from 'vue'
import { call } from './api.js'
import { useLoad } from './load.js'
import { confirmWithPin } from './pin.js'
import { applyTheme } from './session.js'

// A plain copy of JSON data (reactive proxies cannot be cloned structurally).
const copy = (v) => JSON.parse(JSON.stringify(v))

// The console view without what only the console reads.
function documentOf(view) {
  const { themeTokens, mail, revision, ...doc } = view || {}
  return doc
}

export function useConfig() {
  const state = useLoad(() => call('GET', '/api/admin/config'))
  const doc = ref(null) // the edited copy
  const saved = ref('')

  async function reload() {
    await state.reload()
    doc.value = state.data.value ? copy(documentOf(state.data.value)) : null
  }

  // Sends the edited document; `problem` is the browser's own check, whose
  // text stops the save before the PIN is asked.
  async function save(title, problem = () => '') {
    saved.value = ''
    const text = problem(doc.value)
    if (text) return text
    const config = copy(doc.value)
    for (const s of config.staff || []) if (!s.pin) delete s.pin
    const reply = await confirmWithPin(title, (pin) => call('PUT', '/api/admin/config', { json: { config, pin } }))
    if (!reply) return ''
    saved.value = 'Сохранено.'
    await reload()
    applyTheme(doc.value?.store?.theme)
    return ''
  }

  return { state, doc, saved, reload, save }
}

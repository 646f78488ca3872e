// The confirmation dialog: every change asks for a manager's PIN and sends
// it with the change. The PIN lives only in the dialog while it is open.
import { reactive } from 'vue'

const MANAGER = 'PIN менеджера'
export const pinDialog = reactive({ open: false, title: '', text: '', warning: '', label: MANAGER, run: null, resolve: null })

// confirmWithPin('Сохранить сотрудников', (pin) => call(...)) resolves with
// the call's reply, or with null when the dialog was closed. The options
// name whose PIN is asked (label) and what to beware of (warning).
export function confirmWithPin(title, run, text = '', { label = MANAGER, warning = '' } = {}) {
  return new Promise((resolve) => {
    if (pinDialog.resolve) pinDialog.resolve(null)
    Object.assign(pinDialog, { open: true, title, text, warning, label, run, resolve })
  })
}

export function closePin(result) {
  const resolve = pinDialog.resolve
  Object.assign(pinDialog, { open: false, title: '', text: '', warning: '', label: MANAGER, run: null, resolve: null })
  if (resolve) resolve(result)
}

// Edits not saved yet: a section that holds some names them here, and
// leaving the section or the page asks first.
import { ref } from 'vue'

export const unsaved = ref('') // what would be lost, or '' when nothing

// Whether the manager lets the edits go; true when there are none.
export function mayLeave() {
  if (!unsaved.value) return true
  if (!window.confirm(`${unsaved.value} Уйти без сохранения?`)) return false
  unsaved.value = ''
  return true
}

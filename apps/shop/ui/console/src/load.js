// A section's own data: loaded when the section is shown, with the error
// and a retry when that fails.
import { ref, shallowRef } from 'vue'
import { errorText } from './api.js'

// With shallow, the loaded data is kept as it came, not made reactive: for
// large documents (a whole catalogue) that the section copies what it edits
// out of, or edits in place itself.
export function useLoad(fetcher, { shallow = false } = {}) {
  const data = shallow ? shallowRef(null) : ref(null)
  const error = ref('')
  const loading = ref(false)
  async function reload(...args) {
    loading.value = true
    error.value = ''
    try {
      data.value = await fetcher(...args)
    } catch (err) {
      error.value = errorText(err)
    } finally {
      loading.value = false
    }
  }
  return { data, error, loading, reload }
}

// A stable key for an edited record whose own id may be edited too.
const keys = new WeakMap()
let lastKey = 0
export function keyOf(record) {
  if (!keys.has(record)) keys.set(record, ++lastKey)
  return keys.get(record)
}

// The list with the item taken out when it is in, put at the end when not
// (what a checkbox over a list of ids does).
export function toggled(list, item) {
  const have = list || []
  return have.includes(item) ? have.filter((x) => x !== item) : [...have, item]
}

// What the server takes as a photograph: the browser says no before the
// upload rather than after it.
export const PHOTO_TYPES = 'image/jpeg,image/png,image/webp'
const LIMIT = 12 * 1024 * 1024

// Why a chosen file cannot be a photograph, or '' when it can.
export function photoProblem(file) {
  if (!PHOTO_TYPES.split(',').includes(file.type)) return 'Фотография должна быть в формате JPEG, PNG или WebP.'
  if (file.size > LIMIT) return 'Фотография больше 12 МБ.'
  return ''
}

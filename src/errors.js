// A rejected command as one line of text for a toast or a status line: the
// error record as "code: message", a text as it is, anything else as JSON.
export function errorText(error, unknown = 'Unknown error.') {
  if (error === undefined || error === null) return unknown;
  if (typeof error === 'string') return error;
  if (typeof error === 'object') {
    if (error.code !== undefined && error.code !== null && error.message !== undefined && error.message !== null) {
      return `${error.code}: ${error.message}`;
    }
    if (error.message !== undefined && error.message !== null) return String(error.message);
  }
  try {
    const json = JSON.stringify(error);
    return json === undefined ? String(error) : json;
  } catch (e) {
    return String(error);
  }
}

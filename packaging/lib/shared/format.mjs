// Sizes and lists as the tools' lines say them.

// Decimal units, one decimal place.
export function formatBytes(bytes) {
  const units = ['B', 'kB', 'MB', 'GB'];
  let value = bytes;
  let unit = 0;
  while (value >= 1000 && unit < units.length - 1) {
    value /= 1000;
    ++unit;
  }
  return unit === 0 ? `${value} B` : `${value.toFixed(1)} ${units[unit]}`;
}

// A message whose items grow with the app: the head, then one item a line,
// indented under it, the first `shown` of them and how many more there are.
// A line per item stays readable however long its paths are.
export function listed(head, items, shown = Infinity) {
  const lines = [`${head}:`, ...items.slice(0, shown).map((item) => `  ${item}`)];
  if (items.length > shown) lines.push(`  and ${items.length - shown} more`);
  return lines;
}

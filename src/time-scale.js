// Every pause, poll and toast lifetime of the pages goes through here. The
// application always runs at 1; the page tests' harness serves this module
// with a smaller scale, as the native loops take theirs.
const TIME_SCALE = 1;

export const scaled = (ms) => ms * TIME_SCALE;

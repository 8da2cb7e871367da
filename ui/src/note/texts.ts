// Texts the page shows for a note wherever it names one.

// A note without a title is shown, linked, exported and copied under this.
export const UNTITLED = 'Ohne Titel';

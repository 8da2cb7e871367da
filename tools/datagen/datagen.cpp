/*
 * Fills a store with synthetic stacks, notebooks, tags, notes, pins, trash marks and attachment
 * rows. generate picks one of two styles: a small uniformly drawn word list, or a Zipf-distributed
 * vocabulary with skewed notebook and tag use and links between notes. Both run inside one
 * transaction that commit_batch splits every 2000 notes and that fail rolls back on the first
 * error. Text and structure depend only on the mt19937 seeded from the shape, while ids come from
 * new_id. describe, pick_search_words and link_targets read a store back: its ids, search words of
 * chosen frequency, and the most-linked live notes.
 */
#include "tools/datagen/datagen.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <unordered_map>
#include <unordered_set>

#include "core/store/hierarchy.h"
#include "core/store/notes.h"
#include "core/util/ids.h"

namespace pelvarix::datagen {
namespace {

// generate_small draws every word uniformly from this list and also builds tag names from it by
// index.
const char* const kWords[] = {
    "Besprechung", "Projekt", "Plan", "Woche", "Aufgabe", "Kunde", "Angebot", "Rechnung", "Termin", "Ziel",
    "Entscheidung", "Bericht", "Team", "Budget", "Zeitplan", "Meilenstein", "Risiko", "Idee", "Notiz", "Liste",
    "und", "oder", "mit", "für", "über", "nach", "vor", "bei", "aus", "von", "der", "die", "das", "ein", "eine",
    "wir", "sie", "ich", "du", "haben", "sind", "werden", "müssen", "können", "sollten", "heute", "morgen",
    "gestern", "schnell", "gründlich", "wichtig", "dringend", "später", "gemeinsam", "Überblick", "Änderung",
    "Prüfung", "Lösung", "Größe", "Straße", "Häuser", "Bäume", "Frühling", "Sommer", "Herbst", "Winter",
    "Garten", "Küche", "Rezept", "Zutaten", "Mehl", "Zucker", "Butter", "Eier", "Milch", "Apfel", "Birne",
    "Reise", "Bahn", "Hotel", "Flug", "Koffer", "Karte", "Museum", "Stadt", "Berlin", "München", "Hamburg",
    "Vertrag", "Kündigung", "Versicherung", "Steuer", "Erklärung", "Beleg", "Quittung", "Konto", "Überweisung",
    "Software", "Server", "Datenbank", "Fehler", "Version", "Freigabe", "Test", "Dokumentation", "Schnittstelle",
    "Kollegen", "Abteilung", "Leitung", "Protokoll", "Agenda", "Teilnehmer", "Ergebnis", "Nächste", "Schritte",
};
constexpr size_t kWordCount = sizeof(kWords) / sizeof(kWords[0]);

// Sets one flag column of a generated note: pinned or trashed.
StoreStatus mark_note(Store& store, const char* sql, const std::string& note_id) {
  // sql must take the note id as ?1; kPin and kTrash below are the two statements passed in.
  PX_ASSIGN(auto st, store.conn().prepare(sql));
  st.bind(1, note_id);
  return st.run();
}
constexpr const char* kPin = "UPDATE notes SET pinned = 1 WHERE id = ?1";
// A trashed note takes its own updated_at as trash time, so that stamp is a generated one rather
// than the real clock.
constexpr const char* kTrash = "UPDATE notes SET trashed_at = updated_at WHERE id = ?1";

// An attachment row without a file, as a note's i-th scanned PDF.
StoreStatus add_pdf_row(Store& store, const std::string& note_id, int64_t i, int64_t created) {
  // Only the row is written, with a fixed size of 12345 bytes and an empty hash; the same stamp
  // serves as both creation and update time.
  PX_ASSIGN(auto st, store.conn().prepare(
                         "INSERT INTO attachments(id, note_id, name, mime, size, hash, created_at, updated_at) "
                         "VALUES (?1, ?2, ?3, 'application/pdf', 12345, '', ?4, ?4)"));
  st.bind(1, new_id()).bind(2, note_id).bind(3, "Scan-" + std::to_string(i) + ".pdf").bind(4, created);
  return st.run();
}

// Commits every 2000 notes so that a large store is not one transaction.
StoreStatus commit_batch(Store& store, int64_t i) {
  // Fires after notes 1999, 3999 and so on, that is after each full 2000. The BEGIN right after
  // keeps a transaction open for the caller's final COMMIT and for fail's ROLLBACK.
  if (i % 2000 != 1999) return {};
  PX_TRY(store.conn().exec("COMMIT"));
  return store.conn().exec("BEGIN");
}

}  // namespace

// 5 to 14 words, each drawn uniformly from kWords, joined by single spaces and closed by a full
// stop; no capital letter is forced.
std::string TextMaker::sentence() {
  std::uniform_int_distribution<int> len(5, 14);
  std::uniform_int_distribution<size_t> word(0, kWordCount - 1);
  std::string s;
  const int n = len(rng_);
  for (int i = 0; i < n; ++i) {
    if (i) s.push_back(' ');
    s += kWords[word(rng_)];
  }
  s += ".";
  return s;
}

// Appends blocks until the HTML reaches bytes, so the result overshoots by up to one block. Blocks
// are 10% headings, 10% two-item bullet lists, and 80% paragraphs of two plain sentences and a
// bold one. With with_tasks, three task items follow, each checked with chance 40%.
std::string TextMaker::note_html(size_t bytes, bool with_tasks) {
  std::string html;
  std::uniform_int_distribution<int> pct(0, 99);
  while (html.size() < bytes) {
    const int kind = pct(rng_);
    if (kind < 10) {
      html += "<h2>" + sentence() + "</h2>";
    } else if (kind < 20) {
      html += "<ul><li><p>" + sentence() + "</p></li><li><p>" + sentence() + "</p></li></ul>";
    } else {
      html += "<p>" + sentence() + " " + sentence() + " <strong>" + sentence() + "</strong></p>";
    }
  }
  if (with_tasks) {
    html += "<ul data-type=\"taskList\">";
    for (int i = 0; i < 3; ++i) {
      html += std::string("<li data-type=\"taskItem\" data-checked=\"") + (pct(rng_) < 40 ? "true" : "false") +
              "\"><p>" + sentence() + "</p></li>";
    }
    html += "</ul>";
  }
  return html;
}

// The small vocabulary: uniform words, uniform notebooks and tags.
static StoreResult<Generated> generate_small(Store& store, const Shape& shape) {
  // Creates stacks, then notebooks, then tags named word-index, then notes. The first two thirds
  // of the notebooks are spread round-robin over the stacks: with 9 notebooks and 2 stacks,
  // notebooks 0 to 5 alternate between the two and 6 to 8 stay loose.
  Generated g;
  TextMaker text(shape.seed);
  auto& rng = text.rng();
  std::uniform_int_distribution<int> pct(0, 99);

  // Everything from here on runs in one transaction. fail rolls it back, ignores the rollback's
  // own result, and passes on the first error.
  PX_TRY(store.conn().exec("BEGIN"));
  auto fail = [&](StoreError e) -> StoreResult<Generated> {
    (void)store.conn().exec("ROLLBACK");
    return Err{std::move(e)};
  };
  for (int i = 0; i < shape.stacks; ++i) {
    auto s = create_stack(store, "Stapel " + std::to_string(i + 1));
    if (!s.ok()) return fail(s.error());
    g.stack_ids.push_back(s->id);
  }
  for (int i = 0; i < shape.notebooks; ++i) {
    std::optional<std::string> stack;
    if (i < shape.notebooks * 2 / 3 && !g.stack_ids.empty()) stack = g.stack_ids[i % g.stack_ids.size()];
    auto nb = create_notebook(store, "Notizbuch " + std::to_string(i + 1), stack, std::nullopt);
    if (!nb.ok()) return fail(nb.error());
    g.notebook_ids.push_back(nb->id);
  }
  // The first notebook becomes the default.
  if (!g.notebook_ids.empty()) {
    auto d = set_default_notebook(store, g.notebook_ids.front());
    if (!d.ok()) return fail(d.error());
  }
  for (int i = 0; i < shape.tags; ++i) {
    auto t = create_tag(store, std::string(kWords[i % kWordCount]) + "-" + std::to_string(i));
    if (!t.ok()) return fail(t.error());
    g.tag_ids.push_back(t->id);
  }
  std::uniform_int_distribution<size_t> size(500, 5000);
  std::uniform_int_distribution<int> ntags(0, 5);
  // Notes go only into existing notebooks and carry only existing tags, so the shape needs at
  // least one of each.
  std::uniform_int_distribution<size_t> pick_tag(0, g.tag_ids.size() - 1);
  std::uniform_int_distribution<size_t> pick_nb(0, g.notebook_ids.size() - 1);
  // Creation stamps start at this base and advance one minute per note.
  const int64_t base = 1700000000000;
  for (int64_t i = 0; i < shape.notes; ++i) {
    NewNote n;
    n.title = text.sentence();
    // Drops the sentence's trailing full stop.
    n.title.pop_back();
    n.content = text.note_html(size(rng), pct(rng) < 10);
    n.notebook_id = g.notebook_ids[pick_nb(rng)];
    const int k = ntags(rng);
    for (int t = 0; t < k; ++t) n.tag_ids.push_back(g.tag_ids[pick_tag(rng)]);
    n.created_at = base + i * 60000;
    // The last edit falls 0 to 99 whole hours after creation.
    n.updated_at = *n.created_at + (pct(rng) * 3600000LL);
    // About 2% of notes get a reminder 1000 minutes after their own creation stamp.
    if (pct(rng) < 2) n.reminder_at = base + (i + 1000) * 60000;
    auto note = create_note(store, n);
    if (!note.ok()) return fail(note.error());
    g.note_ids.push_back(note->id);
    // About 5% of notes are pinned and, independently, 5% trashed; 10% get one PDF attachment row.
    if (pct(rng) < 5) {
      if (auto r = mark_note(store, kPin, note->id); !r.ok()) return fail(r.error());
    }
    if (pct(rng) < 5) {
      if (auto r = mark_note(store, kTrash, note->id); !r.ok()) return fail(r.error());
    }
    if (pct(rng) < 10) {
      if (auto r = add_pdf_row(store, note->id, i, *n.created_at); !r.ok()) return fail(r.error());
    }
    if (auto r = commit_batch(store, i); !r.ok()) return fail(r.error());
  }
  PX_TRY(store.conn().exec("COMMIT"));
  return g;
}

namespace {

// Frequent German and English words, roughly most frequent first.
const char* const kCommonWords[] = {
    "der",   "die",    "und",   "in",    "den",      "von",   "zu",    "das",   "mit",  "sich",  "des",
    "auf",   "für",    "ist",   "im",    "dem",      "nicht", "ein",   "eine",  "als",  "auch",  "es",
    "an",    "werden", "aus",   "er",    "hat",      "dass",  "sie",   "nach",  "wird", "bei",   "einer",
    "um",    "am",     "sind",  "noch",  "wie",      "einem", "über",  "einen", "so",   "zum",   "the",
    "war",   "haben",  "nur",   "oder",  "aber",     "vor",   "zur",   "bis",   "and",  "mehr",  "durch",
    "man",   "dann",   "soll",  "wir",   "ich",      "of",    "to",    "wenn",  "kann", "schon", "hier",
    "heute", "morgen", "is",    "for",   "gut",      "neue",  "alle",  "ab",    "was",  "on",    "with",
    "ja",    "nein",   "bitte", "danke", "mal",      "jetzt", "immer", "that",  "viel", "sehr",  "ohne",
    "unter", "gegen",  "seit",  "this",  "zwischen", "weil",  "ob",    "doch",  "also", "etwa",  "beim",
    "neu",   "from",   "you",   "we",    "it",       "be",    "are",   "not",   "have", "will",  "can",
};
// make_words puts these words first, so they take the top Zipf ranks, and Writer::content_word
// skips that many ranks.
constexpr size_t kCommonCount = sizeof(kCommonWords) / sizeof(kCommonWords[0]);

// Syllable parts for built_word in each language: onset, vowel nucleus, optional coda, and word
// suffixes. Repeated entries and the empty strings weight the uniform draw.
const char* const kDeOnsets[] = {"",   "b",   "d",  "f",   "g",  "h",   "k",    "l",    "m",    "n",    "p",
                                 "r",  "s",   "t",  "w",   "z",  "br",  "bl",   "dr",   "fl",   "fr",   "gr",
                                 "gl", "kl",  "kr", "pl",  "pr", "sch", "schl", "schm", "schn", "schr", "schw",
                                 "sp", "spr", "st", "str", "tr", "zw",  "pf",   "v",    "j",    "kn"};
const char* const kDeNuclei[] = {"a", "e", "i", "o", "u", "ei", "au", "ie", "eu", "ä", "ö", "ü", "a", "e", "i", "o"};
const char* const kDeCodas[] = {"",   "",   "",   "n",  "r",  "l",  "s",   "t",  "m",  "ch", "ck",
                                "ng", "nd", "nt", "st", "rt", "lt", "rn",  "tz", "ss", "ff", "ll",
                                "nk", "rk", "rg", "ld", "rd", "ft", "cht", "hl", "hr", "mm"};
const char* const kDeSuffixes[] = {"ung", "heit", "keit",   "lich", "isch", "chen", "er",   "en",  "el",
                                   "ig",  "bar",  "schaft", "nis",  "tum",  "ler",  "chen", "ern", "sam"};
const char* const kEnOnsets[] = {"",   "b",  "c",  "d",  "f",  "g",  "h",  "l",  "m",  "n",  "p",
                                 "r",  "s",  "t",  "w",  "th", "wh", "sh", "ch", "qu", "sn", "sm",
                                 "sk", "sl", "cl", "cr", "gr", "pr", "tr", "st", "sp", "y"};
const char* const kEnNuclei[] = {"a", "e", "i", "o", "u", "ea", "oo", "ou", "ai", "oa", "ee", "y", "a", "e", "i"};
const char* const kEnCodas[] = {"",   "",   "",   "n",  "r",  "l",  "s",   "t", "m",  "ck", "ng", "nd",
                                "nt", "st", "rt", "ll", "sh", "th", "ght", "x", "ke", "te", "ve", "ne"};
const char* const kEnSuffixes[] = {"ing", "tion", "ness", "ment", "ly", "ed", "er", "able", "ful", "less", "ity"};

// Uniform pick from a fixed array; N comes from the array type.
template <class T, size_t N>
const T& pick(std::mt19937& rng, const T (&list)[N]) {
  return list[std::uniform_int_distribution<size_t>(0, N - 1)(rng)];
}

// Upper case for the first letter (ASCII and the umlauts).
std::string capitalize(std::string w) {
  if (w.empty()) return w;
  const auto c = static_cast<unsigned char>(w[0]);
  if (c >= 'a' && c <= 'z') {
    w[0] = static_cast<char>(c - 'a' + 'A');
  } else if (c == 0xC3 && w.size() > 1) {
    const auto d = static_cast<unsigned char>(w[1]);
    if (d == 0xA4 || d == 0xB6 || d == 0xBC) w[1] = static_cast<char>(d - 0x20);
  }
  return w;
}

// A German- or English-like word of `lo` to `hi` syllables, 2 to 16 bytes.
std::string built_word(std::mt19937& rng, int lo, int hi) {
  // Retries until the word is 2 to 16 bytes long. One language is chosen per word, English with
  // chance 30%.
  std::uniform_int_distribution<int> pct(0, 99);
  for (;;) {
    const int syllables = std::uniform_int_distribution<int>(lo, hi)(rng);
    const bool english = pct(rng) < 30;
    std::string w;
    for (int s = 0; s < syllables; ++s) {
      w += english ? pick(rng, kEnOnsets) : pick(rng, kDeOnsets);
      w += english ? pick(rng, kEnNuclei) : pick(rng, kDeNuclei);
      // The last syllable always draws a coda, which may still be empty; earlier syllables draw
      // one with chance 35%.
      if (s == syllables - 1 || pct(rng) < 35) w += english ? pick(rng, kEnCodas) : pick(rng, kDeCodas);
    }
    // Words of two or more syllables get a suffix with chance 25%.
    if (syllables > 1 && pct(rng) < 25) w += english ? pick(rng, kEnSuffixes) : pick(rng, kDeSuffixes);
    if (w.size() < 2 || w.size() > 16) continue;
    // Only German words are capitalized, half of them.
    return !english && pct(rng) < 50 ? capitalize(std::move(w)) : w;
  }
}

// Cumulative Zipf weights 1/(r+1)^exponent, normalised to end at 1. For n = 3 and exponent 1, the
// weights 1, 0.5 and 0.333 sum to 1.833, giving 0.545, 0.818 and 1.0. zipf_draw needs n of at
// least 1.
std::vector<double> zipf_cdf(size_t n, double exponent) {
  std::vector<double> cdf;
  cdf.reserve(n);
  double sum = 0;
  for (size_t r = 0; r < n; ++r) {
    sum += 1.0 / std::pow(static_cast<double>(r + 1), exponent);
    cdf.push_back(sum);
  }
  for (double& c : cdf) c /= sum;
  return cdf;
}

// Returns the first rank whose cumulative weight exceeds a uniform u in [0, 1); with the example
// above, u = 0.6 gives rank 1. The min keeps the result in range when rounding leaves the last
// entry below u.
size_t zipf_draw(const std::vector<double>& cdf, std::mt19937& rng) {
  const double u = std::uniform_real_distribution<double>(0.0, 1.0)(rng);
  const auto at = static_cast<size_t>(std::upper_bound(cdf.begin(), cdf.end(), u) - cdf.begin());
  return std::min(at, cdf.size() - 1);
}

const char* const kStackNames[] = {"Beruf", "Zuhause", "Freizeit", "Wissen", "Archiv"};
const char* const kNotebookNames[] = {"Eingang",  "Arbeit",  "Projekte", "Privat",   "Besprechungen", "Ideen",
                                      "Rezepte",  "Reisen",  "Finanzen", "Haushalt", "Kunden",        "Lesen",
                                      "Tagebuch", "Garten",  "Verträge", "Steuern",  "Gesundheit",    "Sport",
                                      "Technik",  "Einkauf", "Kinder",   "Schule",   "Auto",          "Wohnung",
                                      "Musik",    "Filme",   "Urlaub",   "Vorträge", "Weiterbildung", "Sonstiges"};

// Text of realistic notes from the Zipf vocabulary.
class Writer {
 public:
  // Holds references to the generator and the vocabulary, which must outlive the Writer.
  Writer(std::mt19937& rng, const Vocabulary& vocab) : rng_(rng), vocab_(vocab) {}

  int pct() { return std::uniform_int_distribution<int>(0, 99)(rng_); }
  int between(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  std::mt19937& rng() { return rng_; }

  // Mostly a vocabulary word; now and then a number, and one word in a
  // thousand is new (names, typos), which gives the long tail of rare words.
  std::string word() {
    const int k = std::uniform_int_distribution<int>(0, 999)(rng_);
    // A k below 20, i.e. 2% of draws, gives a number instead of a word.
    if (k < 20) return number();
    if (k == 20) return built_word(rng_, 3, 4);
    return vocab_.word(vocab_.draw(rng_));
  }

  // A word below the most frequent ones, as titles and tags use them.
  std::string content_word() {
    // Rejection sampling: redraws until the rank lies past the common words. The loop can only end
    // if the vocabulary holds more words than kCommonWords.
    for (;;) {
      const size_t r = vocab_.draw(rng_);
      if (r >= kCommonCount) return vocab_.word(r);
    }
  }

  std::string number() {
    // One of four equally likely forms: a number from 1 to 100, a number from 2015 to 2026, a full
    // or half hour such as 9:30, or two numbers each followed by a dot, the first from 1 to 28 and
    // the second from 1 to 12.
    switch (between(0, 3)) {
      case 0:
        return std::to_string(between(1, 100));
      case 1:
        return std::to_string(between(2015, 2026));
      case 2: {
        std::string t = std::to_string(between(7, 20));
        return t + (pct() < 50 ? ":00" : ":30");
      }
      default: {
        std::string d = std::to_string(between(1, 28)) + ".";
        return d + std::to_string(between(1, 12)) + ".";
      }
    }
  }

  // lo to hi words, about 6% of them joined by a comma, with the first letter capitalized. The
  // sentence ends in '?' with chance 5%, '!' with chance 3%, and '.' otherwise.
  std::string sentence(int lo, int hi) {
    const int n = between(lo, hi);
    std::string s;
    for (int i = 0; i < n; ++i) {
      if (i) s += (pct() < 6 ? ", " : " ");
      s += word();
    }
    s = capitalize(std::move(s));
    const int end = pct();
    s += end < 5 ? "?" : end < 8 ? "!" : ".";
    return s;
  }

  // 2 to 7 words, where the even positions take content words, so a title always starts with a
  // word ranked below the common ones.
  std::string title() {
    const int n = between(2, 7);
    std::string s;
    for (int i = 0; i < n; ++i) {
      if (i) s.push_back(' ');
      s += (i % 2 == 0) ? content_word() : word();
    }
    return capitalize(std::move(s));
  }

 private:
  std::mt19937& rng_;
  const Vocabulary& vocab_;
};

// Note HTML of about `target` bytes: paragraphs, headings, lists, quotes,
// task lists when `tasks`, and the given note links.
std::string realistic_html(Writer& w, size_t target, bool tasks, const std::vector<std::string>& links) {
  // Appends blocks until target is reached. Links are spent in order: while any remain, a sentence
  // slot becomes a link with chance 15%, and whatever is left goes into a closing "Siehe auch"
  // paragraph, so each given link appears exactly once.
  std::string html;
  size_t next_link = 0;
  bool has_tasks = false;
  // At most one web link, in about one note of six.
  bool web_link = w.pct() < 17;
  const auto task_list = [&] {
    html += "<ul data-type=\"taskList\">";
    const int n = w.between(2, 7);
    for (int i = 0; i < n; ++i) {
      html += "<li data-type=\"taskItem\" data-checked=\"";
      html += w.pct() < 40 ? "true" : "false";
      html += "\"><p>" + w.sentence(2, 9) + "</p></li>";
    }
    html += "</ul>";
    has_tasks = true;
  };
  const auto list = [&](const char* tag) {
    html += std::string("<") + tag + ">";
    const int n = w.between(2, 6);
    for (int i = 0; i < n; ++i) html += "<li><p>" + w.sentence(2, 10) + "</p></li>";
    html += std::string("</") + tag + ">";
  };
  const auto paragraph = [&] {
    html += "<p>";
    const int n = w.between(1, 5);
    for (int i = 0; i < n; ++i) {
      if (i) html.push_back(' ');
      const int k = w.pct();
      if (next_link < links.size() && k < 15) {
        html += "Mehr dazu in " + links[next_link++] + ".";
      } else if (k < 20 && web_link) {
        const std::string site = w.content_word();
        html += "Quelle: <a href=\"https://example.org/" + fold_word(site) + "\">" + site + "</a>.";
        web_link = false;
      } else if (k < 24) {
        html += "<strong>" + w.sentence(3, 12) + "</strong>";
      } else if (k < 26) {
        html += "<em>" + w.sentence(3, 12) + "</em>";
      } else {
        html += w.sentence(4, 18);
      }
    }
    html += "</p>";
  };
  int blocks = 0;
  while (html.size() < target) {
    const int k = w.pct();
    // Shares of the 0..99 roll: task lists 15% when tasks is set, headings 8% but never as the
    // first block, bullet lists 10%, numbered lists 4%, quotes 2%, and paragraphs the rest. A
    // skipped range falls to the next branch, so without tasks headings take rolls 0 to 22.
    if (tasks && k < 15) {
      task_list();
    } else if (k < 23 && blocks > 0) {
      const char* h = w.pct() < 60 ? "h2" : "h3";
      html += std::string("<") + h + ">" + w.title() + "</" + h + ">";
    } else if (k < 33) {
      list("ul");
    } else if (k < 37) {
      list("ol");
    } else if (k < 39) {
      html += "<blockquote><p>" + w.sentence(5, 15) + "</p></blockquote>";
    } else {
      paragraph();
    }
    ++blocks;
  }
  // A note meant to have tasks gets a task list even if no roll chose one.
  if (tasks && !has_tasks) task_list();
  if (next_link < links.size()) {
    html += "<p>Siehe auch: ";
    for (size_t i = next_link; i < links.size(); ++i) {
      if (i > next_link) html += ", ";
      html += links[i];
    }
    html += "</p>";
  }
  return html;
}

// The realistic vocabulary: Zipf words, skewed notebooks and tags, links.
StoreResult<Generated> generate_realistic(Store& store, const Shape& shape) {
  // A single mt19937 seeded from the shape drives every draw through the Writer. The text is
  // therefore fixed by the seed and by the order of the calls below, and reordering them changes
  // all later output.
  Generated g;
  std::mt19937 rng(shape.seed);
  Writer w(rng, Vocabulary::realistic());

  PX_TRY(store.conn().exec("BEGIN"));
  auto fail = [&](StoreError e) -> StoreResult<Generated> {
    (void)store.conn().exec("ROLLBACK");
    return Err{std::move(e)};
  };
  for (int i = 0; i < shape.stacks; ++i) {
    const std::string name =
        i < static_cast<int>(std::size(kStackNames)) ? kStackNames[i] : "Stapel " + std::to_string(i + 1);
    auto s = create_stack(store, name);
    if (!s.ok()) return fail(s.error());
    g.stack_ids.push_back(s->id);
  }
  for (int i = 0; i < shape.notebooks; ++i) {
    std::optional<std::string> stack;
    // Every third notebook, starting with the first, stays outside stacks; the others go to stack
    // i mod the stack count.
    if (i % 3 != 0 && !g.stack_ids.empty()) stack = g.stack_ids[i % g.stack_ids.size()];
    const std::string name =
        i < static_cast<int>(std::size(kNotebookNames)) ? kNotebookNames[i] : "Notizbuch " + std::to_string(i + 1);
    auto nb = create_notebook(store, name, stack, std::nullopt);
    if (!nb.ok()) return fail(nb.error());
    g.notebook_ids.push_back(nb->id);
  }
  if (!g.notebook_ids.empty()) {
    auto d = set_default_notebook(store, g.notebook_ids.front());
    if (!d.ok()) return fail(d.error());
  }
  std::unordered_set<std::string> tag_names;
  for (int i = 0; i < shape.tags; ++i) {
    // Tag names are folded content words; a name already used gets "-i" appended.
    std::string name = fold_word(w.content_word());
    if (!tag_names.insert(name).second) name += "-" + std::to_string(i);
    tag_names.insert(name);
    auto t = create_tag(store, name);
    if (!t.ok()) return fail(t.error());
    g.tag_ids.push_back(t->id);
    // Every tenth tag after the first twenty sits below one of those.
    if (i >= 20 && i % 10 == 0) {
      // The parent is tag i mod 20, which is always tag 0 or tag 10: i = 30 goes below tag 10, and
      // i = 40 below tag 0.
      auto p = set_tag_parent(store, t->id, g.tag_ids[static_cast<size_t>(i % 20)]);
      if (!p.ok()) return fail(p.error());
    }
  }

  // Notebooks and tags are chosen by Zipf rank, so the first ones are used most. The max keeps
  // each table at least one entry long even when none were created.
  const std::vector<double> notebook_cdf = zipf_cdf(std::max<size_t>(g.notebook_ids.size(), 1), 0.9);
  const std::vector<double> tag_cdf = zipf_cdf(std::max<size_t>(g.tag_ids.size(), 1), 1.0);
  // Every 250th note is a hub that many later notes link to.
  constexpr int64_t kHubEvery = 250;
  // Rank h of hub_cdf stands for note h * kHubEvery. With 1000 notes there are five ranks, for
  // notes 0, 250, 500, 750 and 1000.
  const std::vector<double> hub_cdf = zipf_cdf(static_cast<size_t>(shape.notes / kHubEvery + 1), 1.0);
  // Content sizes are log-normal with a median of 1400 bytes and are clamped to 60..40000 below.
  std::lognormal_distribution<double> size(std::log(1400.0), 0.85);
  const int64_t first = 1577836800000;  // 2020-01-01
  const int64_t last = 1748736000000;   // 2025-06-01
  // Creation times spread evenly from first to last, one step per note.
  const int64_t step = shape.notes > 0 ? (last - first) / shape.notes : 0;
  // titles holds each created note's title at the same index as g.note_ids, for use as link text.
  std::vector<std::string> titles;
  titles.reserve(static_cast<size_t>(std::max<int64_t>(shape.notes, 0)));

  for (int64_t i = 0; i < shape.notes; ++i) {
    NewNote n;
    n.title = w.title();
    if (!g.notebook_ids.empty()) n.notebook_id = g.notebook_ids[zipf_draw(notebook_cdf, rng)];
    const int tag_roll = w.pct();
    // 35% of notes get no tag, 30% one, 20% two, 10% three, and 5% four to six draws. Repeated
    // draws are dropped, so a note can end up with fewer tags.
    const int ntags = tag_roll < 35 ? 0 : tag_roll < 65 ? 1 : tag_roll < 85 ? 2 : tag_roll < 95 ? 3 : w.between(4, 6);
    for (int t = 0; t < ntags && !g.tag_ids.empty(); ++t) {
      const std::string& id = g.tag_ids[zipf_draw(tag_cdf, rng)];
      if (std::find(n.tag_ids.begin(), n.tag_ids.end(), id) == n.tag_ids.end()) n.tag_ids.push_back(id);
    }
    std::vector<std::string> links;
    // About 20% of the notes after the first link to 1 to 3 earlier notes.
    if (i > 0 && w.pct() < 20) {
      const int nlinks = w.between(1, 3);
      for (int l = 0; l < nlinks; ++l) {
        int64_t target = -1;
        // 40% of links aim at a Zipf-chosen hub, if that hub already exists. Otherwise the target
        // is one of the up to 2000 notes just before: with i = 5, offsets 0..4 give notes 4 down
        // to 0.
        if (w.pct() < 40) {
          const auto hub = static_cast<int64_t>(zipf_draw(hub_cdf, rng)) * kHubEvery;
          if (hub < i) target = hub;
        }
        if (target < 0) target = i - 1 - w.between(0, static_cast<int>(std::min<int64_t>(i, 2000)) - 1);
        const auto t = static_cast<size_t>(target);
        links.push_back("<a href=\"note:" + g.note_ids[t] + "\">" + titles[t] + "</a>");
      }
    }
    const double bytes = std::clamp(size(rng), 60.0, 40000.0);
    const bool tasks = w.pct() < 15;
    n.content = realistic_html(w, static_cast<size_t>(bytes), tasks, links);
    // The jitter of up to one step is capped at 2^30 so that it fits the int range of between.
    const int64_t created = first + i * step + w.between(0, static_cast<int>(std::min<int64_t>(step, 1 << 30)));
    n.created_at = created;
    // Half the notes are last edited within an hour, the rest up to 400 days later in whole hours,
    // never after last.
    if (w.pct() < 50) {
      n.updated_at = created + static_cast<int64_t>(w.between(0, 3600)) * 1000;
    } else {
      n.updated_at = std::min(last, created + static_cast<int64_t>(w.between(0, 400 * 24)) * 3600000);
    }
    // 2% of notes get a reminder 1 to 60 days after creation.
    if (w.pct() < 2) n.reminder_at = created + static_cast<int64_t>(w.between(1, 60)) * 86400000;
    auto note = create_note(store, n);
    if (!note.ok()) return fail(note.error());
    g.note_ids.push_back(note->id);
    titles.push_back(note->title);
    // 5 in 1000 notes are pinned, 3% trashed, and 10% get a PDF row.
    if (w.between(0, 999) < 5) {
      if (auto r = mark_note(store, kPin, note->id); !r.ok()) return fail(r.error());
    }
    if (w.pct() < 3) {
      if (auto r = mark_note(store, kTrash, note->id); !r.ok()) return fail(r.error());
    }
    if (w.pct() < 10) {
      if (auto r = add_pdf_row(store, note->id, i, created); !r.ok()) return fail(r.error());
    }
    if (auto r = commit_batch(store, i); !r.ok()) return fail(r.error());
  }
  PX_TRY(store.conn().exec("COMMIT"));
  return g;
}

}  // namespace

// Only the exact names "small" and "realistic" are recognised; anything else gives nullopt.
std::optional<Vocab> parse_vocab(std::string_view name) {
  if (name == "small") return Vocab::Small;
  if (name == "realistic") return Vocab::Realistic;
  return std::nullopt;
}

const char* vocab_name(Vocab v) { return v == Vocab::Small ? "small" : "realistic"; }

// Lower-cases ASCII and replaces ä, ö and ü of either case with the plain vowel, so words that
// differ only in these compare equal. Every other byte, ß included, is copied as it is.
std::string fold_word(std::string_view word) {
  std::string out;
  out.reserve(word.size());
  for (size_t i = 0; i < word.size(); ++i) {
    const auto c = static_cast<unsigned char>(word[i]);
    if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c - 'A' + 'a'));
      continue;
    }
    if (c == 0xC3 && i + 1 < word.size()) {
      const auto d = static_cast<unsigned char>(word[i + 1]);
      const char plain = (d == 0xA4 || d == 0x84)   ? 'a'
                         : (d == 0xB6 || d == 0x96) ? 'o'
                         : (d == 0xBC || d == 0x9C) ? 'u'
                                                    : 0;
      if (plain) {
        out.push_back(plain);
        ++i;
        continue;
      }
    }
    out.push_back(static_cast<char>(c));
  }
  return out;
}

// Starts with kCommonWords and fills up with built words, keeping only the first word of each
// folded form so that no two entries fold alike. The rank reached so far sets the syllable limit:
// up to 2 below rank 2000, 3 below 15000 and 4 beyond.
std::vector<std::string> make_words(size_t count, uint32_t seed) {
  std::vector<std::string> out;
  out.reserve(count);
  std::unordered_set<std::string> seen;
  const auto add = [&](std::string w) {
    if (out.size() < count && seen.insert(fold_word(w)).second) out.push_back(std::move(w));
  };
  for (const char* w : kCommonWords) add(w);
  std::mt19937 rng(seed);
  while (out.size() < count) {
    // Frequent words are short.
    const size_t pos = out.size();
    add(built_word(rng, 1, pos < 2000 ? 2 : pos < 15000 ? 3 : 4));
  }
  return out;
}

// cdf_ is built from words_ after the move, so words_ must be declared before cdf_.
Vocabulary::Vocabulary(std::vector<std::string> words, double exponent)
    : words_(std::move(words)), cdf_(zipf_cdf(words_.size(), exponent)) {}

const Vocabulary& Vocabulary::realistic() {
  // Built once, on first use, from a fixed seed: 60000 words with exponent 1, so every run shares
  // the same ranking.
  static const Vocabulary v(make_words(60000, 20240601), 1.0);
  return v;
}

size_t Vocabulary::draw(std::mt19937& rng) const { return zipf_draw(cdf_, rng); }

// The cdf step at rank: in the 3-word example above, rank 1 gives 0.818 - 0.545 = 0.273.
double Vocabulary::probability(size_t rank) const { return cdf_[rank] - (rank > 0 ? cdf_[rank - 1] : 0.0); }

StoreResult<Generated> generate(Store& store, const Shape& shape) {
  return shape.vocab == Vocab::Small ? generate_small(store, shape) : generate_realistic(store, shape);
}

// Reads back the ids of any store, skipping deleted rows, in creation order. Stacks, notebooks and
// tags break ties by rowid, notes only by created_at.
StoreResult<Generated> describe(Store& store) {
  Generated g;
  struct Source {
    const char* sql;
    std::vector<std::string>* out;
  } sources[] = {
      {"SELECT id FROM stacks WHERE deleted = 0 ORDER BY created_at, rowid", &g.stack_ids},
      {"SELECT id FROM notebooks WHERE deleted = 0 ORDER BY created_at, rowid", &g.notebook_ids},
      {"SELECT id FROM tags WHERE deleted = 0 ORDER BY created_at, rowid", &g.tag_ids},
      {"SELECT id FROM notes WHERE deleted = 0 ORDER BY created_at", &g.note_ids},
  };
  for (auto& src : sources) {
    PX_ASSIGN(auto stmt, store.conn().prepare(src.sql));
    for (;;) {
      PX_ASSIGN(bool row, stmt.step());
      if (!row) break;
      PX_ASSIGN(std::string id, stmt.text(0));
      src.out->push_back(std::move(id));
    }
  }
  return g;
}

// Finds three words for search measurements: one in about 90% of indexed rows, one in about 1%,
// and one in about 3 rows.
StoreResult<SearchWords> pick_search_words(Store& store) {
  SearchWords out;
  std::vector<WordDocs> terms;
  // fts5vocab in row mode lists each indexed term with the number of rows that contain it; the
  // temporary table is dropped again below.
  PX_TRY(
      store.conn().exec("CREATE VIRTUAL TABLE IF NOT EXISTS temp.datagen_vocab USING fts5vocab(main, notes_fts, row)"));
  {
    PX_ASSIGN(auto rows, store.conn().prepare_uncached("SELECT count(*) FROM notes_fts"));
    PX_ASSIGN(bool row, rows.step());
    if (row) {
      PX_ASSIGN(out.rows, rows.int64(0));
    }
    // The terms come in byte order, so the words that start with a term
    // follow it directly.
    PX_ASSIGN(auto all, store.conn().prepare_uncached("SELECT term, doc FROM temp.datagen_vocab"));
    PX_ASSIGN(terms, all.collect([](const db::Statement& r) -> StoreResult<WordDocs> {
      WordDocs d;
      PX_ASSIGN(d.word, r.text(0));
      PX_ASSIGN(d.docs, r.int64(1));
      return d;
    }));
  }
  PX_TRY(store.conn().exec("DROP TABLE temp.datagen_vocab"));
  out.terms = static_cast<int64_t>(terms.size());

  // A prefix search for a word also finds the longer words that start with
  // it; those may add at most a tenth to the word's own rows.
  const auto usable = [&](size_t i) {
    const std::string& t = terms[i].word;
    // A candidate needs at least three bytes and no digit.
    if (t.size() < 3) return false;
    if (std::any_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
    int64_t longer = 0;
    for (size_t j = i + 1; j < terms.size() && terms[j].word.compare(0, t.size(), t) == 0; ++j) {
      longer += terms[j].docs;
    }
    // Example: "plan" in 100 rows, with "plane" in 5 and "planung" in 6, gives 11 more rows. 110
    // exceeds 100, so "plan" is not usable.
    return longer * 10 <= terms[i].docs;
  };
  std::vector<size_t> candidates;
  for (size_t i = 0; i < terms.size(); ++i) {
    if (usable(i)) candidates.push_back(i);
  }
  // Picks the candidate whose row count lies closest to docs. Ties keep the earlier term in byte
  // order, and with no candidate the result has an empty word.
  const auto nearest = [&](double docs) {
    WordDocs best;
    double gap = 0;
    for (size_t i : candidates) {
      const double d = std::fabs(static_cast<double>(terms[i].docs) - docs);
      if (best.word.empty() || d < gap) {
        best = terms[i];
        gap = d;
      }
    }
    return best;
  };
  out.common = nearest(0.9 * static_cast<double>(out.rows));
  out.one_percent = nearest(0.01 * static_cast<double>(out.rows));
  out.rare = nearest(3);
  return out;
}

StoreResult<std::vector<std::pair<std::string, int64_t>>> link_targets(Store& store) {
  // Counts, for each note id, how many live notes link to it with "note:".
  std::unordered_map<std::string, int64_t> linked;
  {
    PX_ASSIGN(auto stmt,
              store.conn().prepare_uncached("SELECT id, content FROM notes WHERE deleted = 0 AND trashed_at IS NULL "
                                            "AND instr(content, 'note:') > 0"));
    for (;;) {
      PX_ASSIGN(bool row, stmt.step());
      if (!row) break;
      PX_ASSIGN(const std::string id, stmt.text(0));
      PX_ASSIGN(const std::string content, stmt.text(1));
      std::unordered_set<std::string> targets;
      constexpr std::string_view kPrefix = "note:";
      // After each "note:" the id runs over letters, digits and '-'. The per-note set makes
      // several links from one note count once, and a note's links to itself are ignored.
      for (size_t at = content.find(kPrefix); at != std::string::npos; at = content.find(kPrefix, at + 1)) {
        size_t end = at + kPrefix.size();
        const auto id_char = [&](size_t k) {
          return std::isalnum(static_cast<unsigned char>(content[k])) || content[k] == '-';
        };
        while (end < content.size() && id_char(end)) ++end;
        std::string target = content.substr(at + kPrefix.size(), end - at - kPrefix.size());
        if (!target.empty() && target != id) targets.insert(std::move(target));
      }
      for (const auto& t : targets) ++linked[t];
    }
  }
  std::vector<std::pair<std::string, int64_t>> out;
  PX_ASSIGN(auto live,
            store.conn().prepare("SELECT 1 FROM notes WHERE id = ?1 AND deleted = 0 AND trashed_at IS NULL"));
  // Targets that are deleted, trashed or missing are left out. The reset before each bind lets the
  // one prepared statement be reused.
  for (auto& [id, n] : linked) {
    live.reset();
    live.bind(1, id);
    PX_ASSIGN(bool row, live.step());
    if (row) out.emplace_back(id, n);
  }
  live.reset();
  // Most-linked notes come first, and equal counts are ordered by id, so the result does not
  // depend on the hash map's order.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return a.second != b.second ? a.second > b.second : a.first < b.first;
  });
  return out;
}

}  // namespace pelvarix::datagen

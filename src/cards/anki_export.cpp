/*
 * Turns a stored card deck into an Anki package: a zip with a SQLite collection, a JSON map of
 * media names and the images. An export copies the deck out under the store lock, then fills a
 * temporary database with one note per live card and one Anki card per template of its note type,
 * while occlusion images are appended to a temporary spool. Once the database is closed, both
 * temporary files are copied into the zip, so an earlier failure leaves the output stream
 * untouched. Note types, deck and rows are tied together by ids hashed from fixed keys, so
 * repeated exports agree on them.
 */
#include "cards/anki_export.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <gumbo.h>
#include <sys/stat.h>
#include <unistd.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <unordered_map>

#include "cards/card_assets.h"
#include "cards/card_relations.h"
#include "cards/deck_store.h"
#include "core/hash.h"
#include "core/html_escape.h"
#include "core/path.h"
#include "core/percent.h"
#include "core/unicode.h"
#include "filesys/assets/asset_store.h"
#include "filesys/data_dir.h"
#include "filesys/pdf/pdf_images.h"

namespace tarnwick::cards {

namespace {

constexpr std::string_view kAnkiDeckNotFound = "card deck not found";
// Callers recognise this failure by the code, through isAnkiDeckNotFound; the message is only for
// reading and may change freely.
constexpr std::string_view kAnkiDeckNotFoundCode = "anki_deck_not_found";


// The last element of a path, either slash separating.
std::string_view lastElement(std::string_view s) {
  // With no separator the whole text is the last element; a text ending in a slash gives an empty
  // one, which validAssetName then refuses.
  const std::size_t at = s.find_last_of("/\\");
  return at == std::string_view::npos ? s : s.substr(at + 1);
}

// A file name taken from an address: no "", ".", "..", no control character (a NUL would
// cut the name short at the system call).
bool validAssetName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && !hasControlCharacter(name);
}


int64_t unixSeconds(core::TimePoint t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// One moment in the units the collection needs, computed once so that every row of an export
// agrees even if the build takes minutes.
struct ExportTime {
  core::TimePoint now;
  int64_t seconds = 0;
  int64_t millis = 0;
  int64_t day = 0;
};

ExportTime exportTime(core::TimePoint now) {
  ExportTime t{now, unixSeconds(now), 0, 0};
  t.millis = core::UnixMillis(now);
  // Whole UTC days since the Unix epoch, rounded down: 1700000000 s / 86400 gives day 19675.
  // ankiDueDay counts in the same unit.
  t.day = t.seconds / 86400;
  return t;
}

// --- temporary files ---------------------------------------------------------------------

// A private temporary file ("vzq-card-deck-XXXXXX<suffix>" in the system's temporary
// folder, mode 0600), removed when this goes.
class TempFile {
 public:
  // The suffix follows the XXXXXX, so mkstemps must be told its length to find the part to fill
  // in. It writes the chosen name back into tmpl, which then becomes the path to unlink. If the
  // system names no temporary folder, /tmp is used.
  static core::Result<TempFile> Make(std::string_view suffix) {
    std::error_code ec;
    std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
    if (ec) dir = "/tmp";
    std::string tmpl = (dir / "vzq-card-deck-XXXXXX").string() + std::string(suffix);
    const int fd = ::mkstemps(tmpl.data(), static_cast<int>(suffix.size()));
    if (fd < 0) return core::Fail(core::FileError("create temporary collection", tmpl, errno));
    return TempFile(std::move(tmpl), fd);
  }
  // The source gives up both path and descriptor; otherwise its destructor would close the
  // descriptor and delete the file while the new owner still uses them.
  TempFile(TempFile&& o) noexcept : path_(std::move(o.path_)), fd_(o.fd_) {
    o.path_.clear();
    o.fd_ = -1;
  }
  TempFile& operator=(TempFile&&) = delete;
  TempFile(const TempFile&) = delete;
  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  const std::string& path() const { return path_; }
  int fd() const { return fd_; }
  // Closes the descriptor early but keeps the file, for when something else opens it by path.
  // Setting -1 stops the destructor from closing a number that may by then belong to another file.
  void CloseFd() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  TempFile(std::string p, int fd) : path_(std::move(p)), fd_(fd) {}
  std::string path_;
  int fd_ = -1;
};

// Writes at the descriptor's own position, which moves on with each call. A write may take only
// part of the data, so the loop drops what was taken and goes on; an interrupted call is simply
// repeated. After an error, part of the data may already be in the file.
core::Status writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::Fail(core::SystemError("write temporary media", errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// A regular file read whole; false for anything else (a FIFO would block the export).
bool readRegularFile(const std::filesystem::path& path, std::string& out) {
  // O_NONBLOCK lets the open of a FIFO return at once instead of waiting for a writer. The type is
  // then checked on the open descriptor, so the check and the reads concern the same file even if
  // the path is replaced meanwhile.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (ok) {
    out.clear();
    // The size is only a hint for the buffer. Reading goes on until read returns 0, so a file that
    // grows or shrinks meanwhile is still taken to its end.
    out.reserve(static_cast<std::size_t>(st.st_size));
    std::array<char, 1 << 16> buf;
    for (;;) {
      const ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      // What was read so far stays in out, so callers must not use it when the result is false.
      if (n < 0) ok = false;
      if (n <= 0) break;
      out.append(buf.data(), static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return ok;
}

// --- the collection ------------------------------------------------------------------------

constexpr std::array<std::string_view, 11> kAnkiSchema = {
    "CREATE TABLE col (id integer primary key not null, crt integer not null, mod integer not null, "
    "scm integer not null, ver integer not null, dty integer not null, usn integer not null, ls integer not null, "
    "conf text not null, models text not null, decks text not null, dconf text not null, tags text not null)",
    "CREATE TABLE notes (id integer primary key not null, guid text not null, mid integer not null, "
    "mod integer not null, usn integer not null, tags text not null, flds text not null, sfld text not null, "
    "csum integer not null, flags integer not null, data text not null)",
    "CREATE TABLE cards (id integer primary key not null, nid integer not null, did integer not null, "
    "ord integer not null, mod integer not null, usn integer not null, type integer not null, "
    "queue integer not null, due integer not null, ivl integer not null, factor integer not null, "
    "reps integer not null, lapses integer not null, left integer not null, odue integer not null, "
    "odid integer not null, flags integer not null, data text not null)",
    "CREATE TABLE revlog (id integer primary key not null, cid integer not null, usn integer not null, "
    "ease integer not null, ivl integer not null, lastIvl integer not null, factor integer not null, "
    "time integer not null, type integer not null)",
    "CREATE TABLE graves (usn integer not null, oid integer not null, type integer not null)",
    "CREATE INDEX ix_notes_usn ON notes (usn)",
    "CREATE INDEX ix_cards_usn ON cards (usn)",
    "CREATE INDEX ix_cards_nid ON cards (nid)",
    "CREATE INDEX ix_cards_sched ON cards (did, queue, due)",
    "CREATE INDEX ix_revlog_usn ON revlog (usn)",
    "CREATE INDEX ix_revlog_cid ON revlog (cid)",
};

// The answer side is kept in pieces, which ankiModelsJSON joins with a blank line between them.
// The views point at string literals and constants that live as long as the program.
struct AnkiTemplate {
  std::string_view name, qfmt;
  std::vector<std::string_view> afmt;
};
// The key, not the name, is hashed into the note type's id; changing a key would make Anki see a
// new note type beside the one already imported. Type 0 is a standard note type, 1 a cloze one.
// The order of fields must match the order in which buildAnkiPackageAt fills them, since a note
// stores its values by position only.
struct AnkiModel {
  std::string_view name, key;
  int type;
  std::vector<std::string_view> fields;
  std::vector<AnkiTemplate> templates;
};

constexpr std::string_view kSourceLine = R"(<div class="vzq-source">{{Source}}</div>)";
constexpr std::string_view kAnswerRule = R"(<hr id="answer">)";

const std::vector<AnkiModel>& ankiModels() {
  // Built on first use and not freed, so the references given out by modelNamed stay valid until
  // the program ends. The first entry doubles as the fallback there.
  static const auto* models = new std::vector<AnkiModel>{
      {kAnkiBasic, "model:vzq-basic", 0, {"Front", "Back", "Source", "OriginText"},
       {{"Card 1", "{{Front}}", {"{{FrontSide}}", kAnswerRule, "{{Back}}", kSourceLine}}}},
      {kAnkiReverse, "model:vzq-reverse", 0, {"Front", "Back", "Source", "OriginText"},
       {{"Forward", "{{Front}}", {"{{FrontSide}}", kAnswerRule, "{{Back}}", kSourceLine}},
        {"Reverse", "{{Back}}", {"{{FrontSide}}", kAnswerRule, "{{Front}}", kSourceLine}}}},
      {kAnkiCloze, "model:vzq-cloze", 1, {"Text", "BackExtra", "Source", "OriginText"},
       {{"Cloze", "{{cloze:Text}}", {"{{cloze:Text}}", "{{BackExtra}}", kSourceLine}}}},
      {kAnkiImageOcclusion, "model:vzq-image-occlusion", 0, {"Image", "Occlusion", "BackExtra", "Source"},
       {{"Image Occlusion", R"(<div class="vzq-io">{{Image}}{{Occlusion}}</div>)",
         {R"(<div class="vzq-io">{{Image}}</div>)", kAnswerRule, "{{BackExtra}}", kSourceLine}}}},
  };
  return *models;
}

const AnkiModel& modelNamed(std::string_view name) {
  for (const AnkiModel& m : ankiModels()) {
    if (m.name == name) return m;
  }
  // An unknown name falls back to the basic type, so a card is still exported rather than failing
  // the deck.
  return ankiModels().front();
}

std::string joinParts(const std::vector<std::string_view>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// All note types are written, whether or not the deck has cards for them, as an object keyed by id
// in decimal text. The ids come from the same keys as the mid of each note row, which is how Anki
// finds a note's fields and templates.
core::OrderedJson ankiModelsJSON(int64_t deck_id, int64_t seconds) {
  core::OrderedJson all = core::OrderedJson::object();
  for (const AnkiModel& m : ankiModels()) {
    const int64_t id = stableAnkiID(m.key);
    core::OrderedJson tmpls = core::OrderedJson::array(), req = core::OrderedJson::array();
    for (std::size_t i = 0; i < m.templates.size(); ++i) {
      const AnkiTemplate& t = m.templates[i];
      tmpls.push_back({{"name", t.name},
                       {"ord", i},
                       {"qfmt", t.qfmt},
                       {"afmt", joinParts(t.afmt, "\n\n")},
                       {"bqfmt", ""},
                       {"bafmt", ""},
                       {"did", nullptr}});
      req.push_back(core::OrderedJson::array({i, "any", core::OrderedJson::array({0})}));
    }
    core::OrderedJson flds = core::OrderedJson::array();
    for (std::size_t i = 0; i < m.fields.size(); ++i) {
      flds.push_back(
          {{"name", m.fields[i]}, {"ord", i}, {"sticky", false}, {"rtl", false}, {"font", "Arial"}, {"size", 20}});
    }
    all[std::to_string(id)] = {{"id", id},
                               {"name", m.name},
                               {"type", m.type},
                               {"mod", seconds},
                               {"usn", -1},
                               {"sortf", 0},
                               {"did", deck_id},
                               {"tmpls", std::move(tmpls)},
                               {"flds", std::move(flds)},
                               {"css", ankiCSS()},
                               {"latexPre", "\\documentclass[12pt]{article}"},
                               {"latexPost", "\\end{document}"},
                               {"req", std::move(req)}};
  }
  return all;
}

core::OrderedJson ankiDecksJSON(int64_t deck_id, std::string_view name, int64_t seconds) {
  // Built with array() so that the pair is clearly a JSON list. The same value serves the four
  // per-day counters, which all start at zero.
  const auto zeros = core::OrderedJson::array({0, 0});
  // The conf value 1 points at the options group stored under key "1" by ankiDeckConfigJSON; the
  // two must change together.
  core::OrderedJson deck = {{"id", deck_id},     {"mod", seconds},       {"name", normalizeDeckName(name)},
                            {"usn", -1},         {"desc", ""},           {"dyn", 0},
                            {"conf", 1},         {"extendNew", 10},      {"extendRev", 50},
                            {"collapsed", false}, {"browserCollapsed", false}, {"newToday", zeros},
                            {"revToday", zeros}, {"lrnToday", zeros},    {"timeToday", zeros}};
  core::OrderedJson all = core::OrderedJson::object();
  all[std::to_string(deck_id)] = std::move(deck);
  return all;
}

core::OrderedJson ankiDeckConfigJSON(int64_t seconds) {
  // Anki keeps ease factors in thousandths, so 2500 means 2.5. That is the same scale and the same
  // starting value that ankiSchedule uses for a card without a usable ease.
  core::OrderedJson conf = {
      {"id", 1},
      {"mod", seconds},
      {"name", "Default"},
      {"usn", -1},
      {"maxTaken", 60},
      {"autoplay", true},
      {"timer", 0},
      {"new",
       {{"delays", {1, 10}}, {"ints", {1, 4, 7}}, {"initialFactor", 2500}, {"perDay", 20}, {"order", 1}}},
      {"rev", {{"perDay", 200}, {"ease4", 1.3}, {"fuzz", 0.05}, {"minSpace", 1}, {"ivlFct", 1}}},
      {"lapse",
       {{"delays", core::OrderedJson::array({10})}, {"mult", 0}, {"minInt", 1}, {"leechFails", 8}, {"leechAction", 0}}},
  };
  core::OrderedJson all = core::OrderedJson::object();
  all["1"] = std::move(conf);
  return all;
}

core::Result<std::string> encodeAnkiJSON(const core::OrderedJson& j) { return core::TryEncodeJSON(j); }

// The collection's row statements, prepared once for the whole deck (after the schema).
struct RowStatements {
  // Eight parameters: usn is the literal -1 and takes no number, so parameter 4 is mod and
  // parameter 5 is already tags.
  SQLite::Statement note;
  // Twelve parameters, again skipping the literal usn: 5 is mod, 6 is type, and 12 is lapses.
  // Adding a column in the middle shifts the bind numbers in buildAnkiPackageAt.
  SQLite::Statement card;
  explicit RowStatements(SQLite::Database& db)
      : note(db, "INSERT INTO notes (id, guid, mid, mod, usn, tags, flds, sfld, csum, flags, data) "
                 "VALUES (?, ?, ?, ?, -1, ?, ?, ?, ?, 0, '')"),
        card(db, "INSERT INTO cards (id, nid, did, ord, mod, usn, type, queue, due, ivl, factor, reps, lapses, "
                 "left, odue, odid, flags, data) VALUES (?, ?, ?, ?, ?, -1, ?, ?, ?, ?, ?, ?, ?, 0, 0, 0, 0, '')") {}
};

// Tables come before their indexes in the list, so the statements must run in order. An SQLite
// exception becomes an ordinary error here, and the first failure ends the work.
core::Status createAnkiSchema(SQLite::Database& db) {
  for (std::string_view sql : kAnkiSchema) {
    try {
      db.exec(std::string(sql));
    } catch (const std::exception& e) {
      return core::Fail(core::MakeError(std::string("create anki schema: ") + e.what()));
    }
  }
  return {};
}

// A media file staged in the spool: its name and where its bytes lie.
struct StagedMedia {
  std::string name;
  off_t offset = 0;
  std::size_t size = 0;
};

// The image field of an image-occlusion card, and its media file (staged into the spool).
core::Result<std::string> ankiImageField(const Card& card, int spool, off_t& spool_end,
                                         std::vector<StagedMedia>& media) {
  // A blank image gives an empty field, not an error, and the note is still written.
  const std::string_view source = core::TrimSpace(card.ImageData);
  if (source.empty()) return std::string();
  ankiMediaFile file;
  // Embedded data is tried first, then a file of the application's own; file is used only if one
  // of them succeeds.
  if (mediaFileFromDataURL(card.ID, source, file) || mediaFileFromLocalAssetURL(card.ID, source, file)) {
    // The bytes go to the spool's current end, and spool_end must keep step with it because the
    // zip later reads by offset. Images of 300 and 500 bytes get offsets 0 and 300 and leave
    // spool_end at 800. A failed write would break that match, so it ends the export.
    if (auto st = writeAll(spool, file.Data); !st) return core::Fail(st.error());
    media.push_back(StagedMedia{file.Name, spool_end, file.Data.size()});
    spool_end += static_cast<off_t>(file.Data.size());
    return "<img src=\"" + core::EscapeHTMLAll(file.Name) + "\">";
  }
  // A remote address, or one that cannot be read, stays a reference.
  return "<img src=\"" + core::EscapeHTMLAll(source) + "\">";
}

// --- the zip -------------------------------------------------------------------------------

struct ZipSink {
  std::ostream* out;
};

// The callback through which libarchive hands over finished bytes. Returning -1 makes libarchive
// report a failure, so a full disk or a broken stream surfaces as an error of the call that caused
// the write.
la_ssize_t zipWrite(struct archive*, void* client, const void* buf, size_t n) {
  auto* sink = static_cast<ZipSink*>(client);
  sink->out->write(static_cast<const char*>(buf), static_cast<std::streamsize>(n));
  return sink->out->good() ? static_cast<la_ssize_t>(n) : -1;
}

// Writes one zip to a stream, in the order Open, then entries, then Close. The object can be
// neither copied nor moved, because libarchive holds the address of sink_. The stream must outlive
// it, since the destructor may still write when Close was not reached.
class ZipWriter {
 public:
  explicit ZipWriter(std::ostream& out) : sink_{&out}, a_(archive_write_new()) {}
  ~ZipWriter() {
    if (a_) archive_write_free(a_);  // closes when still open
  }
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  core::Status Open() {
    if (!a_) return core::Fail(core::MakeError("zip: out of memory"));
    // The format must be chosen before its options can be set, and opening comes last; the first
    // step that fails ends the chain. One byte as the last block's size keeps libarchive from
    // padding the end of the zip with zeros to a full block.
    if (archive_write_set_format_zip(a_) != ARCHIVE_OK ||
        archive_write_set_format_option(a_, "zip", "compression", "deflate") != ARCHIVE_OK ||
        // Deflate's fastest level: the images, most of a package, are compressed already,
        // and on them the default level costs several times the time for no gain.
        archive_write_set_format_option(a_, "zip", "compression-level", "1") != ARCHIVE_OK ||
        archive_write_set_bytes_in_last_block(a_, 1) != ARCHIVE_OK ||
        archive_write_open(a_, &sink_, nullptr, zipWrite, nullptr) != ARCHIVE_OK) {
      return fail("open zip");
    }
    return {};
  }

  // addAnkiZipFile: one entry, deflated.
  core::Status Begin(std::string_view name, int64_t size, int64_t mtime) {
    // The size is announced before any data, so exactly that many bytes must follow through Data.
    // The entry object can be freed right after the header is written, as libarchive keeps what it
    // needs.
    archive_entry* e = archive_entry_new();
    if (!e) return core::Fail(core::MakeError("zip: out of memory"));
    archive_entry_set_pathname(e, std::string(name).c_str());
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    archive_entry_set_size(e, size);
    archive_entry_set_mtime(e, mtime, 0);
    const int rc = archive_write_header(a_, e);
    archive_entry_free(e);
    // A mere warning from libarchive also counts as failure, since only ARCHIVE_OK passes.
    if (rc != ARCHIVE_OK) return fail("add zip entry " + std::string(name));
    return {};
  }
  core::Status Data(std::string_view bytes) {
    while (!bytes.empty()) {
      const la_ssize_t n = archive_write_data(a_, bytes.data(), bytes.size());
      // Zero is an error too: libarchive takes no more bytes than the header announced, and
      // looping on zero would not end.
      if (n <= 0) return fail("write zip entry");
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }
  core::Status Add(std::string_view name, std::string_view bytes, int64_t mtime) {
    if (auto st = Begin(name, static_cast<int64_t>(bytes.size()), mtime); !st) return st;
    return Data(bytes);
  }
  // An entry whose bytes are `size` bytes of the file at `offset`.
  core::Status AddFromFile(std::string_view name, int fd, off_t offset, std::size_t size, int64_t mtime) {
    if (auto st = Begin(name, static_cast<int64_t>(size), mtime); !st) return st;
    // At most 1 MiB is held in memory whatever the file's size. With size 0 the buffer is empty
    // and the loop is skipped, leaving an entry with a header and no data.
    std::string buf(std::min<std::size_t>(size, 1 << 20), '\0');
    while (size > 0) {
      // pread takes the offset from the argument and leaves the descriptor's position alone, so
      // entries can be read in any order from one spool.
      const ssize_t n = ::pread(fd, buf.data(), std::min(size, buf.size()), offset);
      if (n < 0 && errno == EINTR) continue;
      // Reaching the end early means that the file is shorter than the size already announced in
      // the header, so it is reported as an I/O error instead of leaving a short entry.
      if (n <= 0) return core::Fail(core::SystemError("read temporary file", n < 0 ? errno : EIO));
      if (auto st = Data(std::string_view(buf.data(), static_cast<std::size_t>(n))); !st) return st;
      offset += n;
      size -= static_cast<std::size_t>(n);
    }
    return {};
  }
  core::Status Close() {
    // Closing writes the zip's central directory, without which the package cannot be opened. Call
    // it and check the result; the destructor also closes, but its outcome is lost.
    const int rc = archive_write_close(a_);
    if (rc != ARCHIVE_OK) return fail("finish zip");
    return {};
  }

 private:
  core::Status fail(const std::string& what) {
    // The libarchive text may be absent, for example when the stream failed inside zipWrite, which
    // sets none; the fixed words then stand in.
    const char* msg = a_ ? archive_error_string(a_) : nullptr;
    return core::Fail(core::MakeError(what + ": " + (msg ? msg : "write failed")));
  }
  ZipSink sink_;
  struct archive* a_;
};

// Works in three stages: fill the database and the media spool, encode the media map, then write
// the zip. The temporary files vanish on every return through their destructors. A failure in the
// last stage can leave a partial zip in out, which the caller must discard.
core::Status buildAnkiPackageAt(const CardDeckStore& store, const ExportTime& t, std::ostream& out) {
  auto collection_file = TempFile::Make(".anki2");
  if (!collection_file) return core::Fail(collection_file.error());
  // SQLite opens the file by path itself. Closing this descriptor later would be harmful, since on
  // POSIX systems closing any descriptor of a file drops the process's locks on it.
  collection_file->CloseFd();
  // The media wait here, one file at a time, until the collection is written: the zip
  // must begin with it.
  auto spool = TempFile::Make(".media");
  if (!spool) return core::Fail(spool.error());
  off_t spool_end = 0;
  std::vector<StagedMedia> media;

  // The prefix keeps deck keys apart from the "model:" keys under the same hash. The same deck id
  // gives the same Anki deck on every export.
  const int64_t deck_id = stableAnkiID("deck:" + store.Deck.ID);
  try {
    // No create flag is needed: the file already exists, and SQLite takes an empty file as a new
    // database.
    SQLite::Database db(collection_file->path(), SQLite::OPEN_READWRITE);
    // A scratch file: no journal, no flushes.
    db.exec("PRAGMA journal_mode=OFF");
    db.exec("PRAGMA synchronous=OFF");
    if (auto st = createAnkiSchema(db); !st) return st;

    auto models = encodeAnkiJSON(ankiModelsJSON(deck_id, t.seconds));
    auto decks = encodeAnkiJSON(ankiDecksJSON(deck_id, store.Deck.Name, t.seconds));
    auto dconf = encodeAnkiJSON(ankiDeckConfigJSON(t.seconds));
    auto conf = encodeAnkiJSON(core::OrderedJson{{"nextPos", 1},
                                                 {"estTimes", true},
                                                 {"activeDecks", core::OrderedJson::array({deck_id})},
                                                 {"curDeck", deck_id}});
    // All four results are tested here because the binds below dereference them without asking.
    for (const auto* j : {&models, &decks, &dconf, &conf}) {
      if (!*j) return core::Fail(j->error());
    }
    // One transaction spares a commit per row. Without a journal a failed build cannot be rolled
    // back, but it does not need to be, as the whole file is thrown away.
    SQLite::Transaction tx(db);
    // Prepared statements must be gone before their database closes; being declared after db, they
    // are destroyed before it.
    RowStatements col(db);
    SQLite::Statement row(db,
                          "INSERT INTO col (id, crt, mod, scm, ver, dty, usn, ls, conf, models, decks, dconf, tags) "
                          "VALUES (1, ?, ?, ?, 11, 0, -1, 0, ?, ?, ?, ?, '{}')");
    row.bind(1, t.day);
    row.bind(2, t.millis);
    row.bind(3, t.millis);
    row.bind(4, *conf);
    row.bind(5, *models);
    row.bind(6, *decks);
    row.bind(7, *dconf);
    row.exec();

    // The first memory of each card id, found once for the whole deck.
    std::unordered_map<std::string_view, const CardMemory*> memories;
    // emplace leaves an existing key alone, so of two memories with the same CardID the earlier
    // one counts. Keys and pointers refer into store, which must stay unchanged while the map is
    // used.
    for (const CardMemory& m : store.Memories) memories.emplace(m.CardID, &m);
    const std::string now_text = FormatCardTime(t.now);

    int64_t written = 0;  // Anki cards so far
    for (std::size_t i = 0; i < store.Cards.size(); ++i) {
      // A deleted card is skipped but still uses up its index, so note ids may have gaps.
      if (store.Cards[i].Deleted) continue;
      // The missing Anki fields are filled in on a copy, because the caller's deck is only lent
      // for reading.
      Card card = store.Cards[i];
      ensureCardAnkiFields(card);
      const auto found = memories.find(card.ID);
      // A card without a memory gets a default one built from its own suspended flag, so every
      // live card can be scheduled the same way below.
      const CardMemory memory = found != memories.end() ? *found->second
                                                        : defaultCardMemory(card.ID, card.Suspended, now_text);
      const AnkiModel& model = modelNamed(ankiNoteTypeForCard(card));

      std::vector<std::string> fields;
      if (model.name == kAnkiImageOcclusion) {
        auto image = ankiImageField(card, spool->fd(), spool_end, media);
        if (!image) return core::Fail(image.error());
        // The occlusion field is already HTML and must not go through textToAnkiHTML, which would
        // show its tags as text. The image field is markup for the same reason.
        fields = {std::move(*image), ankiOcclusionField(card), textToAnkiHTML(card.Back),
                  textToAnkiHTML(card.SourceTitle)};
      } else if (model.name == kAnkiCloze) {
        std::string_view text = core::TrimSpace(card.ClozeText);
        // A cloze card without its own cloze text uses the front side, so the first field is not
        // left blank when a front exists.
        if (text.empty()) text = card.Front;
        fields = {textToAnkiHTML(text), textToAnkiHTML(card.Back), textToAnkiHTML(card.SourceTitle),
                  textToAnkiHTML(card.OriginText)};
      } else {
        fields = {textToAnkiHTML(card.Front), textToAnkiHTML(card.Back), textToAnkiHTML(card.SourceTitle),
                  textToAnkiHTML(card.OriginText)};
      }
      // The first field that is not blank becomes the sort text. A basic card with a blank front
      // and "Paris" on the back sorts as "Paris"; only if all fields are blank does the raw front
      // remain.
      std::string sort_field = card.Front;
      for (const std::string& f : fields) {
        if (!core::TrimSpace(f).empty()) {
          sort_field = f;
          break;
        }
      }
      std::string flds;
      for (std::size_t f = 0; f < fields.size(); ++f) {
        // Anki stores a note's fields in one column, parted by the character 0x1f, so four fields
        // give three separators. Blank fields keep their place, as position is all that tells them
        // apart.
        if (f) flds += '\x1f';
        flds += fields[f];
      }

      // Ids are made from the export's millisecond and the card's index: at 1700000000123 ms the
      // first card gets note id 1700000000123001. Adding 1 to the index keeps the ids apart within
      // one export.
      const int64_t note_id = t.millis * 1000 + static_cast<int64_t>(i) + 1;
      const int64_t mod = ankiModTime(card.UpdatedAt, t.now);
      // SQLite refuses new bindings on a statement that has run until it is reset. All parameters
      // are bound anew each time, so nothing carries over from the card before.
      col.note.reset();
      col.note.bind(1, note_id);
      col.note.bind(2, ankiGUID(card));
      col.note.bind(3, stableAnkiID(model.key));
      col.note.bind(4, mod);
      col.note.bind(5, ankiTags(cardTagValues(card)));
      col.note.bind(6, flds);
      col.note.bind(7, plainAnkiText(sort_field));
      // The checksum must come from the same text as the sort column; ankiChecksum strips the
      // markup itself, so the HTML is passed here.
      col.note.bind(8, ankiChecksum(sort_field));
      col.note.exec();

      // One Anki card per template, all pointing at the same note and sharing its memory. A
      // reversed card gives two rows, with ord 0 and 1.
      for (std::size_t ord = 0; ord < model.templates.size(); ++ord) {
        // The position counts Anki cards, not notes: a basic card followed by a reversed one takes
        // positions 1, then 2 and 3.
        const AnkiSchedule s = ankiSchedule(card.Suspended, written + 1, memory, t.now);
        col.card.reset();
        // Card ids start 500001 above the export's base, so with the same clock value as above the
        // first is 1700000000623001.
        col.card.bind(1, t.millis * 1000 + 500001 + written);
        col.card.bind(2, note_id);
        col.card.bind(3, deck_id);
        col.card.bind(4, static_cast<int64_t>(ord));
        col.card.bind(5, mod);
        col.card.bind(6, s.Type);
        col.card.bind(7, s.Queue);
        col.card.bind(8, s.Due);
        col.card.bind(9, s.Ivl);
        col.card.bind(10, s.Factor);
        col.card.bind(11, s.Reps);
        col.card.bind(12, s.Lapses);
        col.card.exec();
        ++written;
      }
    }
    tx.commit();
  } catch (const std::exception& e) {
    return core::Fail(core::MakeError(std::string("write anki collection: ") + e.what()));
  }  // the collection is closed here

  // The file is opened again only after the database has closed, so that the size read below is
  // final and no page is still waiting to be written.
  const int collection_fd = ::open(collection_file->path().c_str(), O_RDONLY | O_CLOEXEC);
  if (collection_fd < 0) return core::Fail(core::SystemError("read anki collection", errno));
  struct stat st {};
  const bool stat_ok = ::fstat(collection_fd, &st) == 0;
  // Saved at once, because closing the descriptor could overwrite errno before the error is built.
  const int stat_err = errno;
  auto close_collection = [&] { ::close(collection_fd); };
  if (!stat_ok) {
    close_collection();
    return core::Fail(core::SystemError("read anki collection", stat_err));
  }

  core::OrderedJson media_map = core::OrderedJson::object();
  // The keys are the entry names given to the files in the zip, so both loops must number media
  // alike: entry "0" holds the bytes of the file that the notes call media[0].name.
  for (std::size_t n = 0; n < media.size(); ++n) media_map[std::to_string(n)] = media[n].name;
  auto media_json = encodeAnkiJSON(media_map);
  if (!media_json) {
    close_collection();
    return core::Fail(media_json.error());
  }

  ZipWriter zip(out);
  core::Status status = zip.Open();
  if (status) {
    status = zip.AddFromFile("collection.anki2", collection_fd, 0, static_cast<std::size_t>(st.st_size), t.seconds);
  }
  close_collection();
  if (status) status = zip.Add("media", *media_json, t.seconds);
  // The status is tested before each entry, so the first failure stops the copying and is the one
  // returned.
  for (std::size_t n = 0; status && n < media.size(); ++n) {
    status = zip.AddFromFile(std::to_string(n), spool->fd(), media[n].offset, media[n].size, t.seconds);
  }
  if (status) status = zip.Close();
  return status;
}

}  // namespace

// --- small pieces ------------------------------------------------------------------------

int64_t stableAnkiID(std::string_view text) {
  // This is the 64-bit FNV-1a hash with its standard start value and prime. Another hash would
  // give every deck and note type a new id and break the match with packages already imported.
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : text) {
    h ^= c;
    h *= 1099511628211ull;
  }
  // Clearing the top bit keeps the id from being negative. Values below 1000 are then lifted by
  // 1000, so the result is at least 1000: 0 becomes 1000 and 999 becomes 1999.
  auto id = static_cast<int64_t>(h & 0x7fffffffffffffffull);
  if (id < 1000) id += 1000;
  return id;
}

int64_t ankiChecksum(std::string_view text) {
  // The first eight hex digits are 32 bits, so the value runs from 0 to 4294967295 and fits the
  // integer column unsigned. The markup is removed first, so two fields that differ only in tags
  // get the same checksum.
  const std::string hex = core::SHA1Hex(plainAnkiText(text)).substr(0, 8);
  return static_cast<int64_t>(std::strtoul(hex.c_str(), nullptr, 16));
}

std::string_view ankiCSS() {
  static const std::string css = [] {
    // The occlusion boxes are placed in percent of the ".vzq-io" block, which works only because
    // that block is positioned and shrinks to the image it holds. The class names must match those
    // in the templates and in ankiOcclusionField.
    const std::array<std::pair<std::string_view, std::string_view>, 5> rules = {{
        {".card", "font-family: Arial, sans-serif; font-size: 20px; text-align: left; color: #111; background: #fff;"},
        {".vzq-source", "margin-top: 16px; color: #667085; font-size: 13px;"},
        {".vzq-io", "position: relative; display: inline-block; max-width: 100%;"},
        {".vzq-io img", "display: block; max-width: 100%; height: auto;"},
        {".vzq-occ",
         "position: absolute; box-sizing: border-box; background: rgba(31, 122, 140, .86); border: 1px solid "
         "rgba(255,255,255,.8);"},
    }};
    std::string out;
    for (const auto& [selector, declarations] : rules) {
      if (!out.empty()) out += '\n';
      out += std::string(selector) + " { " + std::string(declarations) + " }";
    }
    return out;
  }();
  return css;
}

std::string textToAnkiHTML(std::string_view text) {
  // Escaping has to come before the line breaks are turned into tags, or the tags would be escaped
  // as well. "\r\n" is replaced before a lone "\r", so that one Windows line end does not become
  // two breaks.
  std::string s = core::EscapeHTMLAll(core::TrimSpace(text));
  s = replaceAll(std::move(s), "\r\n", "\n");
  s = replaceAll(std::move(s), "\r", "\n");
  return replaceAll(std::move(s), "\n", "<br>");
}

namespace {

// The text of markup without tags: entities decoded by the HTML parser itself. "<" is
// escaped first, so that the parser sees text only and builds a flat tree.
std::string decodeHTMLEntities(std::string_view text) {
  // Without an ampersand there is nothing to decode, and the parser is not started.
  if (text.find('&') == std::string_view::npos) return std::string(text);
  const std::string escaped = replaceAll(std::string(text), "<", "&lt;");
  GumboOutput* out = gumbo_parse_with_options(&kGumboDefaultOptions, escaped.data(), escaped.size());
  std::string result;
  std::vector<const GumboNode*> stack{out->root};
  while (!stack.empty()) {
    const GumboNode* n = stack.back();
    stack.pop_back();
    if (n->type == GUMBO_NODE_ELEMENT) {
      const GumboVector& kids = n->v.element.children;
      // Children are pushed last to first, so the stack hands them back in document order and the
      // text keeps its sequence.
      for (unsigned i = kids.length; i-- > 0;) stack.push_back(static_cast<const GumboNode*>(kids.data[i]));
    } else if (n->type == GUMBO_NODE_TEXT || n->type == GUMBO_NODE_WHITESPACE) {
      result += n->v.text.text;
    }
  }
  // The nodes and their texts belong to the parser's output, so it may be freed only after the
  // text has been copied.
  gumbo_destroy_output(&kGumboDefaultOptions, out);
  return result;
}

}  // namespace

std::string plainAnkiText(std::string_view html) {
  // Breaks become spaces first, so that words on two lines do not run together when tags are
  // dropped. Entities are decoded last, so an escaped tag survives as text: "a<br>&lt;i&gt;
  // <b>c</b>" ends as "a <i> c".
  const std::string s = replaceAll(std::string(html), "<br>", " ");
  // Tags ("<" then at least one character up to the next ">") dropped.
  std::string bare;
  bare.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    if (s[i] == '<') {
      const std::size_t close = s.find('>', i + 1);
      if (close == std::string::npos) {
        // A "<" with no ">" after it is no tag, so the rest of the text is kept as it is.
        bare.append(s, i, std::string::npos);
        break;
      }
      // An empty pair "<>" is not a tag either; both characters are copied as text.
      if (close > i + 1) {
        i = close + 1;
        continue;
      }
    }
    bare += s[i++];
  }
  const std::string decoded = decodeHTMLEntities(bare);
  std::string out;
  std::size_t pos = 0;
  bool pending_space = false;
  while (pos < decoded.size()) {
    std::size_t len = 1;
    const char32_t c = core::DecodeRune(decoded, pos, &len);
    if (core::IsSpace(c)) {
      // A run of white space is only remembered, and written as one space when the next visible
      // character comes. Leading space is dropped because out is still empty, and trailing space
      // because nothing follows it.
      pending_space = !out.empty();
    } else {
      if (pending_space) out += ' ';
      pending_space = false;
      out.append(decoded, pos, len);
    }
    pos += len;
  }
  return out;
}

std::string formatAnkiFloat(double v) {
  if (!std::isfinite(v)) return "0";
  std::array<char, 400> buf;
  // Gives the shortest digits that read back to the same number, with no exponent and no effect of
  // the locale: 12.5 stays "12.5" and 50.0 becomes "50". The longest fixed form of a double is
  // well under 400 characters, so the error code needs no check.
  auto r = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::fixed);
  return std::string(buf.data(), r.ptr);
}

std::string sanitizeAnkiFilename(std::string_view name) {
  std::string s(core::TrimSpace(name));
  // A blank name gives a fixed one, so a file is not named by its extension alone.
  if (s.empty()) return "anki-deck";
  // Each character that file systems reserve is replaced one for one: "Bio: 1/2" becomes "Bio_
  // 1_2". This serves both the package's name and the media names built from card ids.
  for (char& c : s) {
    switch (c) {
      case '\\': case '/': case ':': case '*': case '?': case '"': case '<': case '>': case '|': case '\0':
        c = '_';
        break;
      default: break;
    }
  }
  return s;
}

// Makes one folder name out of a piece of an address: "../x" becomes ".._x" and then "__x". A
// blank piece stays empty, which the caller has to refuse.
std::string sanitizeAnkiPathSegment(std::string_view segment) {
  std::string s(core::TrimSpace(segment));
  for (char& c : s) {
    if (c == '\\' || c == '/') c = '_';
  }
  s = replaceAll(std::move(s), "..", "_");
  return std::string(lastElement(s));
}

std::string extensionForMime(std::string_view media_type) { return filesys::imageExtensionForMimeType(media_type); }

std::string ankiMediaFilename(std::string_view card_id, std::string_view extension) {
  std::string ext = core::ToLower(extension);
  // A missing or unlisted extension is replaced by ".png", so ".bmp" comes out as ".png". Only the
  // name changes; the bytes are not converted. The comparison expects the leading dot and lower
  // case.
  if (ext.empty()) ext = ".png";
  static constexpr std::array<std::string_view, 6> kKept = {".png", ".jpg", ".jpeg", ".gif", ".webp", ".svg"};
  if (std::find(kKept.begin(), kKept.end(), ext) == kKept.end()) ext = ".png";
  const std::string base = core::TrimSpace(card_id).empty() ? "card-image" : sanitizeAnkiFilename(card_id);
  return base + ext;
}

std::string ankiGUID(const Card& card) {
  // Anki matches notes on import by this value, so the most lasting source comes first: the stored
  // guid, then the card's id. The hash of the text is the last resort, and it changes whenever the
  // front or back is edited.
  if (auto g = core::TrimSpace(card.AnkiNoteGuid); !g.empty()) return std::string(g);
  if (auto id = core::TrimSpace(card.ID); !id.empty()) return std::string(id);
  return core::SHA1Hex(card.Front + "\n" + card.Back).substr(0, 12);
}

std::string ankiTags(const std::vector<std::string>& tags) {
  const std::vector<std::string> names = normalizeCardTags(tags);
  if (names.empty()) return {};
  // Anki parts tags by spaces and keeps one at either end, so a space inside a tag must become an
  // underscore: a normalised tag "cell biology" is stored as " cell_biology ". No tags give an
  // empty text, without the spaces.
  std::string out = " ";
  for (const std::string& t : names) out += replaceAll(t, " ", "_") + " ";
  return out;
}

int64_t ankiModTime(std::string_view time, core::TimePoint now) {
  auto t = core::ParseRFC3339(core::TrimSpace(time));
  // A blank or unreadable time counts as now, so a damaged date does not stop the export.
  return unixSeconds(t ? *t : now);
}

// The time of day is cut off in UTC: 2024-01-02T23:00:00Z is day 19724. An unreadable date makes
// the card due today.
int64_t ankiDueDay(std::string_view time, core::TimePoint now) { return ankiModTime(time, now) / 86400; }

AnkiSchedule ankiSchedule(bool suspended, int64_t position, const CardMemory& memory, core::TimePoint now) {
  AnkiSchedule s;
  // What is set up here is the new card: due is a place in the queue. Only the review case below
  // turns it into a day. Negative counts from the memory are raised to zero.
  s.Due = position;
  s.Ivl = std::max<int64_t>(memory.IntervalDays, 0);
  s.Reps = std::max<int64_t>(memory.Reviews, 0);
  s.Lapses = std::max<int64_t>(memory.Lapses, 0);
  // An ease of 2.5 becomes 2500. The test for zero or less must come before the lower limit: ease
  // 0 means no usable value and gets 2500, whereas 1.1 gives 1100 and is raised to 1300.
  s.Factor = ClampToInt64(std::round(1000 * memory.Ease));
  if (s.Factor <= 0) s.Factor = 2500;
  if (s.Factor < 1300) s.Factor = 1300;
  // Suspension wins over everything learned so far: queue -1 is Anki's suspended queue, and the
  // card keeps its queue position as due even if it has reviews.
  if (suspended || memory.Status == "paused") {
    s.Queue = -1;
  } else if (memory.Reviews > 0 || memory.Status == "learning" || memory.Status == "mastered") {
    // Type and queue 2 mark a review card, whose due is a day and whose interval must be at least
    // one day. A card with status "learning" comes here even with no reviews, so an interval of 0
    // is raised to 1.
    s.Type = 2;
    s.Queue = 2;
    s.Ivl = std::max<int64_t>(s.Ivl, 1);
    s.Due = ankiDueDay(memory.DueAt, now);
  }
  return s;
}

// Accepts a JSON number or a number written as text; out means something only when the result is
// true. The range is not limited, so negative values and values above 100 pass.
bool ankiRectPercent(const core::Json& v, double& out) {
  if (v.is_number()) {
    out = v.get<double>();
    return std::isfinite(out);
  }
  if (!v.is_string()) return false;
  const std::string_view s = core::TrimSpace(v.get_ref<const std::string&>());
  if (s.empty()) return false;
  std::string_view digits = s;
  // from_chars takes no leading plus, so "+12.5" is read as "12.5".
  if (digits.front() == '+') digits.remove_prefix(1);
  const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), out, std::chars_format::general);
  // The whole text must be used up, so "12%" is refused. The last test turns away "inf" and "nan",
  // which from_chars itself accepts.
  return r.ec == std::errc() && r.ptr == digits.data() + digits.size() && std::isfinite(out);
}

std::string ankiOcclusionField(const Card& card) {
  // A card without a list of occlusions gets an empty field, and its image is shown uncovered.
  if (!card.SourceLocator.is_object()) return {};
  const auto it = card.SourceLocator.find("occlusions");
  if (it == card.SourceLocator.end() || !it->is_array()) return {};
  std::string out;
  for (const core::Json& rect : *it) {
    if (!rect.is_object()) continue;
    double v[4];
    bool ok = true;
    const char* keys[4] = {"x", "y", "width", "height"};
    // The loop ends at the first missing or unusable key, leaving later elements of v unset; the
    // test after it must therefore look at ok before it reads v.
    for (int k = 0; k < 4 && ok; ++k) {
      const auto f = rect.find(keys[k]);
      ok = f != rect.end() && ankiRectPercent(*f, v[k]);
    }
    // A faulty or empty rectangle is left out by itself, and the others are still drawn.
    if (!ok || !(v[2] > 0) || !(v[3] > 0)) continue;
    // Only a text is a colour; any other value takes the default.
    std::string color;
    if (const auto c = rect.find("color"); c != rect.end() && c->is_string()) {
      color = std::string(core::TrimSpace(c->get_ref<const std::string&>()));
    }
    if (color.empty()) color = "#1f7a8c";
    // A rectangle with x 10, y "20", width 30, height 5.5 and no colour gives left:10%, top:20%,
    // width:30%, height:5.5% on the default colour. The numbers are made by formatAnkiFloat; the
    // colour is free text, so it is escaped for the attribute.
    out += "<span class=\"vzq-occ\" style=\"left:" + formatAnkiFloat(v[0]) + "%;top:" + formatAnkiFloat(v[1]) +
           "%;width:" + formatAnkiFloat(v[2]) + "%;height:" + formatAnkiFloat(v[3]) +
           "%;background:" + core::EscapeHTMLAll(color) + ";\"></span>";
  }
  return out;
}

// Maps an address of the application's own images to a path on disk. It does not look whether the
// file exists; that is left to readRegularFile. Both outputs are set only when the result is true.
bool localAssetPathFromURL(std::string_view source, std::filesystem::path& path, std::string& extension) {
  std::string_view text = core::TrimSpace(source);
  if (text.empty()) return false;
  text = cardImageAddressPath(text);
  std::string s = unescapePathSegment(text);
  // An address may come without its leading slash; it is added so that the prefixes below can
  // match.
  if (s.starts_with("api/")) s.insert(0, "/");

  std::optional<core::Result<std::filesystem::path>> joined;
  std::string name;
  // Call this only after starts_with has confirmed the prefix. The views point into s, which must
  // not change from here on.
  auto rest = [&](std::string_view prefix) { return std::string_view(s).substr(prefix.size()); };
  if (s.starts_with(filesys::kAssetURLPrefix)) {
    // Folders between the prefix and the file name are ignored: "x/y.png" after the prefix means
    // "y.png" directly in the assets folder.
    name = std::string(lastElement(rest(filesys::kAssetURLPrefix)));
    if (!validAssetName(name) || filesys::IsAssetManifestFileName(name)) return false;
    joined = core::CheckedJoin(filesys::AssetsDir(), {name});
  } else if (s.starts_with(filesys::kCardAssetURLPrefix)) {
    name = std::string(lastElement(rest(filesys::kCardAssetURLPrefix)));
    if (!validAssetName(name)) return false;
    joined = core::CheckedJoin(filesys::CardAssetsDir(), {name});
  } else if (s.starts_with(filesys::kPDFAssetURLPrefix)) {
    const std::string_view r = rest(filesys::kPDFAssetURLPrefix);
    // A PDF image must have exactly three parts after the prefix. In "doc1/ocr/p3.png" the slashes
    // are at 4 and 8, giving "doc1", "ocr" and "p3.png". With no first slash, b takes over the
    // not-found value, so one test covers both cases; a third slash is refused.
    const std::size_t a = r.find('/');
    const std::size_t b = a == std::string_view::npos ? a : r.find('/', a + 1);
    if (b == std::string_view::npos || r.find('/', b + 1) != std::string_view::npos) return false;
    const std::string resource = sanitizeAnkiPathSegment(r.substr(0, a));
    const std::string bucket = sanitizeAnkiPathSegment(r.substr(a + 1, b - a - 1));
    name = std::string(lastElement(r.substr(b + 1)));
    if (resource.empty() || hasControlCharacter(resource) || !validAssetName(name)) return false;
    // The middle part must be one of three fixed folder names, so an address cannot reach other
    // folders beside them.
    if (bucket != "ocr" && bucket != "cards" && bucket != "annotations") return false;
    joined = core::CheckedJoin(filesys::PDFAssetsDir(), {resource, bucket, name});
  } else {
    return false;
  }
  // The branches that go on have all set joined, so it can be read here; it may still hold a
  // refusal from the join.
  if (!*joined) return false;
  path = std::move(**joined);
  const std::size_t dot = name.rfind('.');
  // The extension keeps its dot. A name without one gives an empty text, for which
  // ankiMediaFilename chooses ".png".
  extension = dot == std::string::npos ? std::string() : name.substr(dot);
  return true;
}

bool mediaFileFromDataURL(std::string_view card_id, std::string_view source, ankiMediaFile& out) {
  const std::string_view text = core::TrimSpace(source);
  // The length is tested first, and the scheme may be in any case, so "DATA:" counts as well.
  // Other addresses are turned away before any decoding.
  if (text.size() < 5 || core::ToLower(text.substr(0, 5)) != "data:") return false;
  auto decoded = filesys::decodeImageDataURL(text);
  if (!decoded) return false;
  out.Name = ankiMediaFilename(card_id, decoded->Extension);
  out.Data = std::move(decoded->Bytes);
  return true;
}

bool mediaFileFromLocalAssetURL(std::string_view card_id, std::string_view source, ankiMediaFile& out) {
  std::filesystem::path path;
  std::string ext;
  if (!localAssetPathFromURL(source, path, ext)) return false;
  // An empty file counts as unreadable, so the card keeps its address instead of pointing at an
  // image with no bytes. Data may have been changed even when the result is false.
  if (!readRegularFile(path, out.Data) || out.Data.empty()) return false;
  out.Name = ankiMediaFilename(card_id, ext);
  return true;
}

std::string ankiNoteTypeForCard(const Card& card) {
  const std::string_view chosen = core::TrimSpace(card.AnkiNoteType);
  // Only an exact name, after trimming, is taken as the card's choice; anything else, a difference
  // in case included, falls back to the default for the card's type.
  for (std::string_view name : {kAnkiBasic, kAnkiReverse, kAnkiCloze, kAnkiImageOcclusion}) {
    if (chosen == name) return std::string(name);
  }
  return defaultAnkiNoteTypeForCard(card.Type);
}

// --- the package ---------------------------------------------------------------------------

core::Status buildAnkiPackage(const CardDeckStore& store, core::TimePoint now, std::ostream& out) {
  return buildAnkiPackageAt(store, exportTime(now), out);
}

core::Status buildAnkiPackage(const CardDeckStore& store, std::ostream& out) {
  return buildAnkiPackage(store, core::Now(), out);
}

bool isAnkiDeckNotFound(const core::Error& e) { return e.code == kAnkiDeckNotFoundCode; }

namespace {

core::Result<CardDeckStore> loadExportedStore(std::string_view deck_id) {
  CardStoreLock lock(cardStoreMutex());
  auto store = loadCardDeckStore(deck_id);
  if (!store) {
    // A missing deck gets the export's own error code; other failures pass through as they are, so
    // a damaged store is not reported as absent.
    if (isDeckNotFound(store.error())) {
      return core::Fail(core::MakeError(std::string(kAnkiDeckNotFound), std::string(kAnkiDeckNotFoundCode)));
    }
    return core::Fail(store.error());
  }
  // A deck marked deleted still loads, but to the caller it looks the same as one that does not
  // exist.
  if (store->Deck.Deleted) {
    return core::Fail(core::MakeError(std::string(kAnkiDeckNotFound), std::string(kAnkiDeckNotFoundCode)));
  }
  return store;  // a copy of its own: the lock goes here
}

}  // namespace

core::Result<std::string> ExportCardDeckAnkiPackage(std::string_view deck_id, std::ostream& out) {
  auto store = loadExportedStore(deck_id);
  if (!store) return core::Fail(store.error());
  // The package goes straight to the stream, so after a failure out may hold the start of a zip.
  // The returned text is a suggested file name, such as "Biology.apkg".
  if (auto st = buildAnkiPackage(*store, out); !st) return core::Fail(st.error());
  return sanitizeAnkiFilename(store->Deck.Name) + ".apkg";
}

core::Result<std::string> ExportCardDeckAnkiPackageToFile(std::string_view deck_id, const std::filesystem::path& path) {
  auto store = loadExportedStore(deck_id);
  if (!store) return core::Fail(store.error());
  // The temporary file lies beside the target, so the rename stays on one file system and replaces
  // an older package in one step. mkstemp fills in the name and creates the file with mode 0600,
  // which the finished package keeps.
  std::string tmp = path.string() + ".tmp.XXXXXX";
  const int fd = ::mkstemp(tmp.data());
  if (fd < 0) return core::Fail(core::FileError("create", path, errno));
  ::close(fd);
  core::Status st;
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    st = out ? buildAnkiPackage(*store, out) : core::Fail(core::FileError("open", tmp, errno));
    if (st) {
      // Data still in the stream's buffer is pushed out here, so that a late write error is seen
      // before the rename. The block then closes the stream before the file takes its final name.
      out.flush();
      if (!out) st = core::Fail(core::FileError("write", tmp, EIO));
    }
  }
  // The target is touched only after a complete build; on any failure, that of the rename
  // included, the temporary file is removed and an existing package stays as it was.
  if (st && ::rename(tmp.c_str(), path.c_str()) != 0) st = core::Fail(core::FileError("rename", tmp, path, errno));
  if (!st) {
    ::unlink(tmp.c_str());
    return core::Fail(st.error());
  }
  // The name comes from the deck, not from path, so it may differ from the file just written.
  return sanitizeAnkiFilename(store->Deck.Name) + ".apkg";
}

}  // namespace tarnwick::cards

/*
 * Wraps one libpq connection in pipeline mode. queue() enters the pipeline, prepares a statement
 * the first time its text is seen (names "px0", "px1", ... up to kMaxPrepared), sends it and
 * records one Pending per preparation and per execution. sync() sets the sync point, reads one
 * result per Pending in order, stores wanted answers, forgets failed preparations and leaves
 * pipeline mode. run() is queue() plus sync(); script() syncs first, then uses plain PQexec. Free
 * helpers read answer cells and build placeholder lists and array literals.
 */
#include "server/src/pg_conn.h"

#include <charconv>

namespace pelvarix::server {

namespace {

// libpq messages end with a newline, which would otherwise end up inside the error text.
std::string trimmed(std::string msg) {
  while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.pop_back();
  return msg;
}

// The parameters in libpq's form.
struct Args {
  // Holds pointers into the params' strings, so it must not outlive `params`; a NULL parameter
  // passes a null value pointer.
  explicit Args(const std::vector<Param>& params) : n(static_cast<int>(params.size())) {
    for (const auto& p : params) {
      const std::string& v = p.text ? *p.text : p.value;
      values.push_back(p.null ? nullptr : v.c_str());
      lengths.push_back(static_cast<int>(v.size()));
      formats.push_back(p.binary ? 1 : 0);
    }
  }
  int n;
  std::vector<const char*> values;
  std::vector<int> lengths;
  std::vector<int> formats;
};

}  // namespace

// placeholders(3, 2) gives "$3,$4".
std::string placeholders(size_t from, size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += (i ? ",$" : "$") + std::to_string(from + i);
  return s;
}

PgConn::PgConn(PgConn&& o) noexcept
    : c_(o.c_), prepared_(std::move(o.prepared_)), next_name_(o.next_name_), pending_(std::move(o.pending_)) {
  // The moved-from object must not PQfinish the connection it handed over.
  o.c_ = nullptr;
}

PgConn& PgConn::operator=(PgConn&& o) noexcept {
  // Swapping hands this object's old connection to `o`, whose destructor finishes it.
  std::swap(c_, o.c_);
  std::swap(prepared_, o.prepared_);
  std::swap(next_name_, o.next_name_);
  std::swap(pending_, o.pending_);
  return *this;
}

PgConn::~PgConn() {
  if (c_) PQfinish(c_);
}

StoreResult<PgConn> PgConn::open(const std::string& url, const char* application_name) {
  // With expand_dbname set to 1, the "dbname" value is parsed as a full connection string or URL;
  // without a name, the null key ends the list after dbname.
  const char* keys[] = {"dbname", application_name ? "application_name" : nullptr, nullptr};
  const char* values[] = {url.c_str(), application_name, nullptr};
  PgConn c(PQconnectdbParams(keys, values, 1));
  if (!c.c_ || PQstatus(c.c_) != CONNECTION_OK) {
    return Err{StoreError::db(trimmed(c.c_ ? PQerrorMessage(c.c_) : "out of memory"))};
  }
  // Server notices are discarded instead of libpq's default of printing them to stderr.
  PQsetNoticeProcessor(c.c_, [](void*, const char*) {}, nullptr);
  return c;
}

StoreResult<PgResult> PgConn::run(const std::string& sql, const std::vector<Param>& params, bool binary_result) {
  PgResult out(nullptr, &PQclear);
  PX_TRY(queue(sql, params, &out, binary_result));
  PX_TRY(sync());
  return out;
}

StoreStatus PgConn::queue(const std::string& sql, const std::vector<Param>& params, PgResult* into,
                         bool binary_result) {
  // PostgreSQL would end a text at a NUL and store or compare the rest
  // unnoticed.
  for (const auto& p : params) {
    const std::string& v = p.text ? *p.text : p.value;
    if (!p.binary && !p.null && v.find('\0') != std::string::npos) {
      return Err{StoreError::db("a text parameter holds a NUL character")};
    }
  }
  if (PQpipelineStatus(c_) == PQ_PIPELINE_OFF && PQenterPipelineMode(c_) != 1) return Err{last_error()};
  Args a(params);
  auto it = prepared_.find(sql);
  // Once 200 texts are cached, new texts are sent unnamed with PQsendQueryParams on every call.
  if (it == prepared_.end() && prepared_.size() < kMaxPrepared) {
    const std::string name = "px" + std::to_string(next_name_++);
    if (PQsendPrepare(c_, name.c_str(), sql.c_str(), a.n, nullptr) != 1) return Err{last_error()};
    // Cached before the server answers; sync() erases the entry if this preparation fails.
    pending_.push_back({sql, nullptr});
    it = prepared_.emplace(sql, name).first;
  }
  const int sent = it != prepared_.end()
                       ? PQsendQueryPrepared(c_, it->second.c_str(), a.n, a.values.data(), a.lengths.data(),
                                             a.formats.data(), binary_result ? 1 : 0)
                       : PQsendQueryParams(c_, sql.c_str(), a.n, nullptr, a.values.data(), a.lengths.data(),
                                           a.formats.data(), binary_result ? 1 : 0);
  if (sent != 1) return Err{last_error()};
  pending_.push_back({std::string(), into});
  // Long batches are read off now and then.
  if (pending_.size() >= kMaxQueued) PX_TRY(sync());
  return {};
}

StoreStatus PgConn::sync() {
  if (pending_.empty()) return {};
  std::vector<Pending> pending = std::move(pending_);
  // Cleared because a moved-from vector's contents are unspecified.
  pending_.clear();
  std::optional<StoreError> failed;
  if (PQpipelineSync(c_) != 1) {
    failed = last_error();
  } else {
    bool lost = false;
    for (auto& p : pending) {
      // Once the connection is lost, no further results are read and every remaining entry counts
      // as failed.
      PgResult r(lost ? nullptr : PQgetResult(c_), &PQclear);
      const auto status = r ? PQresultStatus(r.get()) : PGRES_FATAL_ERROR;
      const bool ok = status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
      // A statement whose preparation did not happen is prepared again later.
      if (!ok && !p.prepared.empty()) prepared_.erase(p.prepared);
      // Only the first failure is reported; the server skips the statements after it until the
      // sync point.
      if (!ok && !failed) failed = r ? error_of(r) : last_error();
      if (!r) {
        lost = true;
        continue;
      }
      if (ok && p.into) *p.into = std::move(r);
      // Each statement's answers end with a null result.
      while (PGresult* more = PQgetResult(c_)) PQclear(more);
      lost = broken();
    }
    // Discards results until the sync marker, leaving the connection ready for the next batch.
    while (!broken()) {
      PgResult r(PQgetResult(c_), &PQclear);
      if (!r || PQresultStatus(r.get()) == PGRES_PIPELINE_SYNC) break;
    }
    if (broken() && !failed) failed = last_error();
  }
  // PQexec refuses to run in pipeline mode, so leaving it here lets script() work.
  if (PQpipelineStatus(c_) != PQ_PIPELINE_OFF) (void)PQexitPipelineMode(c_);
  if (failed) return Err{std::move(*failed)};
  return {};
}

StoreResult<PgResult> PgConn::script(const std::string& sql) {
  PX_TRY(sync());
  PgResult r(PQexec(c_, sql.c_str()), &PQclear);
  PX_TRY(check(r));
  return r;
}

StoreStatus PgConn::exec(const std::string& sql) {
  PX_TRY(script(sql));
  return {};
}

void PgConn::reset() {
  // The new session has none of the old prepared statements, so the cache and the name counter
  // start over.
  PQreset(c_);
  prepared_.clear();
  pending_.clear();
  next_name_ = 0;
}

StoreError PgConn::last_error() const {
  std::string msg = trimmed(PQerrorMessage(c_));
  // libpq may leave the message empty when the connection dropped.
  if (msg.empty()) msg = "connection lost";
  return StoreError::db(msg);
}

StoreError PgConn::error_of(const PgResult& r) const {
  std::string msg = trimmed(PQresultErrorMessage(r.get()));
  if (msg.empty()) return last_error();
  return StoreError::db(msg);
}

StoreStatus PgConn::check(const PgResult& r) {
  const auto status = r ? PQresultStatus(r.get()) : PGRES_FATAL_ERROR;
  if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) return {};
  return Err{last_error()};
}

std::string text(const PgResult& r, int row, int col) {
  return std::string(PQgetvalue(r.get(), row, col), static_cast<size_t>(PQgetlength(r.get(), row, col)));
}

StoreResult<int64_t> int64(const PgResult& r, int row, int col) {
  const char* b = PQgetvalue(r.get(), row, col);
  const char* e = b + PQgetlength(r.get(), row, col);
  int64_t v = 0;
  // The whole cell must parse: "12" gives 12, while "12.5" stops at '.' and fails, as does an
  // empty NULL cell.
  auto [p, ec] = std::from_chars(b, e, v);
  if (ec != std::errc() || p != e) return Err{StoreError::db("not a number")};
  return v;
}

StoreResult<std::vector<std::string>> texts(const PgResult& r) {
  return collect<std::string>(r, [](const PgResult& q, int i) -> StoreResult<std::string> { return text(q, i, 0); });
}

StoreResult<std::vector<int64_t>> ints(const PgResult& r) {
  return collect<int64_t>(r, [](const PgResult& q, int i) { return int64(q, i, 0); });
}

std::string array_literal(const std::vector<std::string>& items) {
  std::string out = "{";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out.push_back(',');
    out.push_back('"');
    for (char ch : items[i]) {
      // {"a\"b", "c"} becomes {"a\"b","c"}; quoting also keeps an element spelled NULL a text.
      if (ch == '"' || ch == '\\') out.push_back('\\');
      out.push_back(ch);
    }
    out.push_back('"');
  }
  out.push_back('}');
  return out;
}

}  // namespace pelvarix::server

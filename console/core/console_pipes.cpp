/*
 * Keeps the console's copy of the server's pipes and drives the Pipes page from it. PipeListModel
 * owns every TPipe in a vector sorted by PID with CompareText, and separately lists the records
 * that have a view row, in the order they were shown. ConsolePipes rebuilds that list from an
 * incoming pipe list message, edits it from page commands, and after each change sends the rows
 * back through the sender in the view's row order. Traffic replies are routed by graph key to
 * registered sinks, and GraphSamples turns two successive counter readings into per-poll byte, KB
 * and scale values.
 */
#include "console/core/console_pipes.h"

#include <algorithm>

#include "console/core/console_messages.h"
#include "console/core/text_compare.h"
#include "protocol/unique_id.h"

namespace tavrel::console {
namespace {

std::string Str(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// An empty string counts as blank, and so does one made only of spaces or control characters.
bool Blank(const std::string& text) {
  return std::all_of(text.begin(), text.end(), [](unsigned char c) { return c <= ' '; });
}

}  // namespace

// Table-kind pipes get 87 to 89 and any other kind 90 to 92: state 1 adds 1, state 2 adds 2, and
// any other state adds 0. For example, state 2 of kind 5 gives 92.
int PipeImage(std::int32_t state, std::int32_t kind) {
  const int base = kind == kPipeKindTable ? 87 : 90;
  return base + (state == 1 ? 1 : state == 2 ? 2 : 0);
}

int PipeListModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

int PipeListModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : kColumns; }

QVariant PipeListModel::headerData(int section, Qt::Orientation orientation, int role) const {
  // The captions are returned exactly as stored, leading spaces included; any section outside 0 to
  // 4 gets an empty QVariant.
  static const char* const captions[] = {" Description:", " IP:", "Type:", " Enabled:", " Account:"};
  if (orientation != Qt::Horizontal || role != Qt::DisplayRole || section < 0 || section >= kColumns) return {};
  return QString::fromLatin1(captions[section]);
}

// Rows index rows_ (view order), not pipes_ (PID order).
QVariant PipeListModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= static_cast<int>(rows_.size())) return {};
  const TPipe& pipe = *rows_[static_cast<std::size_t>(index.row())];
  switch (role) {
    case Qt::DisplayRole:
      switch (index.column()) {
        case kColDesc: return QString::fromStdString(pipe.Name);
        // The IP column shows DIP when it has a visible character and falls back to SIP; the Type
        // column uses the same test, so a pipe with both fields blank shows an empty type.
        case kColIP: return QString::fromStdString(!Blank(pipe.DIP) ? pipe.DIP : pipe.SIP);
        case kColType:
          return !Blank(pipe.DIP) ? QStringLiteral("Outgoing") : !Blank(pipe.SIP) ? QStringLiteral("Incoming") : QString();
        case kColAccount: return QString::fromStdString(pipe.Account);
        default: return {};
      }
    case Qt::CheckStateRole:
      return index.column() == kColEnabled ? QVariant(pipe.Active ? Qt::Checked : Qt::Unchecked) : QVariant();
    case kPidRole: return QString::fromStdString(pipe.PID);
    // The picture is only served for column 0 and the 1/0 value only for the Enabled column; other
    // columns get an empty QVariant for these roles.
    case kImageRole: return index.column() == 0 ? QVariant(pipe.image) : QVariant();
    case kBlueRole: return pipe.PipeKind != kPipeKindTable;
    case Qt::UserRole: return index.column() == kColEnabled ? QVariant(pipe.Active ? 1 : 0) : QVariant();
    default: return {};
  }
}

// Finds or creates the record by binary search, so pipes_ stays sorted. A PID that matches an
// existing one under CompareText returns that record unchanged; a new record has only its PID set
// and no row until ShowPipe is called.
TPipe& PipeListModel::AddPipe(const std::string& pid) {
  auto at = std::lower_bound(pipes_.begin(), pipes_.end(), pid,
                             [](const std::unique_ptr<TPipe>& p, const std::string& key) { return CompareText(p->PID, key) < 0; });
  if (at != pipes_.end() && CompareText((*at)->PID, pid) == 0) return **at;
  auto pipe = std::make_unique<TPipe>();
  pipe->PID = pid;
  return **pipes_.insert(at, std::move(pipe));
}

TPipe* PipeListModel::SearchPipe(const std::string& pid) const {
  auto at = std::lower_bound(pipes_.begin(), pipes_.end(), pid,
                             [](const std::unique_ptr<TPipe>& p, const std::string& key) { return CompareText(p->PID, key) < 0; });
  return at != pipes_.end() && CompareText((*at)->PID, pid) == 0 ? at->get() : nullptr;
}

// Linear scan of rows_ for the record's pointer; -1 when the PID is unknown or the record has no
// row yet.
int PipeListModel::RowOf(const std::string& pid) const {
  const TPipe* pipe = SearchPipe(pid);
  const auto at = std::find(rows_.begin(), rows_.end(), pipe);
  return pipe != nullptr && at != rows_.end() ? static_cast<int>(at - rows_.begin()) : -1;
}

void PipeListModel::DeletePipe(const std::string& pid) {
  TPipe* pipe = SearchPipe(pid);
  if (pipe == nullptr) return;
  // The row goes first, inside begin/endRemoveRows, so the view never keeps a pointer to a record
  // that the next line frees.
  if (const int row = RowOf(pid); row >= 0) {
    beginRemoveRows({}, row, row);
    rows_.erase(rows_.begin() + row);
    endRemoveRows();
  }
  std::erase_if(pipes_, [pipe](const std::unique_ptr<TPipe>& p) { return p.get() == pipe; });
}

void PipeListModel::cClearPipes() {
  beginResetModel();
  rows_.clear();
  pipes_.clear();
  endResetModel();
}

// New rows always go at the end, so row order is the order of first showing, not PID order; a
// record that already has a row only gets that whole row redrawn.
void PipeListModel::ShowPipe(const std::string& pid) {
  TPipe* pipe = SearchPipe(pid);
  if (pipe == nullptr) return;
  if (!pipe->has_row) {
    const int row = static_cast<int>(rows_.size());
    beginInsertRows({}, row, row);
    rows_.push_back(pipe);
    pipe->has_row = true;
    endInsertRows();
    return;
  }
  if (const int row = RowOf(pid); row >= 0) emit dataChanged(index(row, 0), index(row, kColumns - 1));
}

std::vector<std::string> PipeListModel::RowPids() const {
  std::vector<std::string> pids;
  for (const TPipe* pipe : rows_) pids.push_back(pipe->PID);
  return pids;
}

ConsolePipes::ConsolePipes(ConsoleLog& log, Sender sender, QObject* parent)
    : QObject(parent), log_(log), sender_(std::move(sender)) {}

void ConsolePipes::Reset() {
  Guarded(log_, "cClearPipes", [&] { model_.cClearPipes(); });
  enabled_ = false;
  graphs_.clear();
}

void ConsolePipes::cOutPipesGet() {
  Guarded(log_, "cOutPipesGet", [&] { sender_(TaggedRecord::WithMessage(msg::kPipeGet)); });
}

// Every record is rebuilt from the message. Fields collect into locals and a kEnd tag commits
// them, and the locals are not reset between pipes, so a field left out of a later pipe keeps the
// previous pipe's value.
void ConsolePipes::cInPipeSet(TaggedRecord& record) {
  Guarded(log_, "cInPipeSet", [&] {
    model_.cClearPipes();
    std::string pid, sip, dip, name, account, password;
    bool active = false;
    std::int32_t state = 0, kind = kPipeKindTable;
    record.Seek(0);
    // The leading integer is read and dropped; pairs of tag and value follow.
    record.ExtractInteger();
    while (!record.AtEnd()) {
      switch (record.ExtractInteger()) {
        case pipe_tag::kPID: pid = Str(record.ExtractString()); break;
        case pipe_tag::kSIP: sip = Str(record.ExtractString()); break;
        case pipe_tag::kDIP: dip = Str(record.ExtractString()); break;
        case pipe_tag::kName: name = Str(record.ExtractString()); break;
        case pipe_tag::kAccount: account = Str(record.ExtractString()); break;
        case pipe_tag::kPassword: password = Str(record.ExtractString()); break;
        case pipe_tag::kActive: active = record.ExtractBoolean(); break;
        case pipe_tag::kState: state = record.ExtractInteger(); break;
        case pipe_tag::kPipeKind: kind = record.ExtractInteger(); break;
        case pipe_tag::kEnd: {  // a lone item: no value follows
          TPipe& pipe = model_.AddPipe(pid);
          // The picture follows every list, also for a pipe listed twice (entry and live link).
          pipe.image = PipeImage(state, kind);
          pipe.SIP = sip;
          pipe.DIP = dip;
          pipe.Name = name;
          pipe.Account = account;
          pipe.Password = password;
          pipe.Active = active;
          pipe.PipeKind = kind;
          model_.ShowPipe(pid);
          break;
        }
        default:
          // An unknown tag whose value cannot be skipped moves to the end, which ends the loop
          // instead of reading the rest as tags.
          if (!record.SkipItem()) record.Seek(record.size());
      }
    }
  });
  // These run outside the guard, so the page is enabled and told to redraw even when parsing
  // stopped with an exception partway through.
  enabled_ = true;
  emit pageEnabled();
  emit listChanged();
}

// Sends the whole list in one message, pipe after pipe, each closed by a bare kEnd. The order
// comes from the view when SetRowOrder was given one, otherwise from the model's rows; records
// without a row are not sent, and an empty order sends nothing.
void ConsolePipes::cOutPipesSet() {
  Guarded(log_, "cOutPipesSet", [&] {
    const std::vector<std::string> order = row_order_ ? row_order_() : model_.RowPids();
    if (order.empty()) return;
    TaggedRecord record = TaggedRecord::WithMessage(msg::kPipeSet);
    for (const std::string& pid : order) {
      const TPipe* pipe = model_.SearchPipe(pid);
      if (pipe == nullptr) continue;
      record.AddString(pipe_tag::kPID, pipe->PID)
          .AddString(pipe_tag::kName, pipe->Name)
          .AddInteger(pipe_tag::kPipeKind, pipe->PipeKind)
          .AddString(pipe_tag::kSIP, pipe->SIP)
          .AddString(pipe_tag::kDIP, pipe->DIP)
          .AddBoolean(pipe_tag::kActive, pipe->Active)
          .AddString(pipe_tag::kAccount, pipe->Account)
          .AddString(pipe_tag::kPassword, pipe->Password);
      // kEnd goes in with no value, matching the lone kEnd item that cInPipeSet reads as the end
      // of one pipe.
      record.AppendInteger(pipe_tag::kEnd);
    }
    sender_(record);
  });
}

// Returns the new PID, or an empty string when no ID could be made or the guarded step failed. The
// new table-kind record gets picture 87, the same value PipeImage(0, kPipeKindTable) gives, and
// the full list is sent at once.
std::string ConsolePipes::BPipesAddClick() {
  std::string pid;
  Guarded(log_, "BPipesAddClick", [&] {
    pid = CreateUniqueID();
    if (pid.empty()) return;
    TPipe& pipe = model_.AddPipe(pid);
    pipe.PipeKind = kPipeKindTable;
    pipe.image = 87;
    model_.ShowPipe(pid);
    cOutPipesSet();
    enabled_ = true;
    emit pageEnabled();
  });
  return pid;
}

void ConsolePipes::EditPipe(const std::string& pid, const std::string& name, const std::string& dip,
                            const std::string& account, const std::string& password) {
  Guarded(log_, "EditPipe", [&] {
    TPipe* pipe = model_.SearchPipe(pid);
    // Only table-kind pipes take edits; any other kind, or an unknown PID, is ignored without
    // sending anything.
    if (pipe == nullptr || pipe->PipeKind != kPipeKindTable) return;
    pipe->Name = name;
    pipe->DIP = dip;
    pipe->Account = account;
    pipe->Password = password;
    model_.ShowPipe(pid);
    cOutPipesSet();
  });
}

void ConsolePipes::EnablePipe(const std::string& pid, bool active) {
  Guarded(log_, "BPipesEnableClick", [&] {
    TPipe* pipe = model_.SearchPipe(pid);
    // Uses the same table-kind rule as EditPipe; an accepted change redraws the row and resends
    // the whole list.
    if (pipe == nullptr || pipe->PipeKind != kPipeKindTable) return;
    pipe->Active = active;
    model_.ShowPipe(pid);
    cOutPipesSet();
  });
}

void ConsolePipes::DeletePipes(const std::vector<std::string>& pids) {
  Guarded(log_, "BPipesDeleteClick", [&] {
    if (pids.empty()) return;
    TaggedRecord record = TaggedRecord::WithMessage(msg::kPipeDelete);
    // Walks the selection from last to first; PIDs not in the model are neither removed nor listed
    // in the message.
    for (auto it = pids.rbegin(); it != pids.rend(); ++it) {
      if (model_.SearchPipe(*it) == nullptr) continue;
      model_.DeletePipe(*it);
      record.AddString(pipe_tag::kPID, *it);
    }
    // An empty selection sends nothing, but a selection whose PIDs are all unknown still sends the
    // bare delete message.
    sender_(record);
  });
}

void ConsolePipes::cOutPipeGraphTraffic(const std::string& pid, const std::string& key) {
  Guarded(log_, "cOutPipeGraphTraffic", [&] {
    TaggedRecord record = TaggedRecord::WithMessage(msg::kPipeGraphTraffic);
    record.AddString(pipe_tag::kGraphKey, key).AddString(pipe_tag::kPID, pid);
    sender_(record);
  });
}

// Parsing and delivery run under separate guards, so a failure inside a graph's sink is logged
// under its own name. A message that failed to parse reaches no sink, and a key with no registered
// graph is dropped.
void ConsolePipes::cInGraphTrafficPipe(TaggedRecord& record) {
  std::string key;
  std::uint32_t total = 0, status = 0, message = 0;
  const bool read = Guarded(log_, "cInGraphTrafficPipe", [&] {
    record.Seek(0);
    record.ExtractInteger();
    while (!record.AtEnd()) {
      switch (record.ExtractInteger()) {
        case pipe_tag::kGraphKey: key = Str(record.ExtractString()); break;
        // The sample time is read only so that the reader moves past it.
        case pipe_tag::kSampleTime: record.ExtractDateTime(); break;
        case pipe_tag::kTotalBytes: total = static_cast<std::uint32_t>(record.ExtractInteger()); break;
        case pipe_tag::kStatusBytes: status = static_cast<std::uint32_t>(record.ExtractInteger()); break;
        case pipe_tag::kMessageBytes: message = static_cast<std::uint32_t>(record.ExtractInteger()); break;
        default:
          if (!record.SkipItem()) record.Seek(record.size());
      }
    }
  });
  if (!read) return;
  Guarded(log_, "cInGraphTrafficPipeSearchForm", [&] {
    if (auto it = graphs_.find(key); it != graphs_.end()) it->second(total, status, message);
  });
}

// A zero previous total counts as no sample yet, and then both copies take the new values. For
// example, a first sample of 5000 gives previous = last = 5000, so the next Take reports 0 bytes
// rather than 5000.
void GraphSamples::AddSample(std::uint32_t total, std::uint32_t status, std::uint32_t message) {
  const std::uint32_t sample[3] = {total, status, message};
  const bool first = previous_[0] == 0;
  for (int i = 0; i < 3; ++i) {
    previous_[i] = first ? sample[i] : last_[i];
    last_[i] = sample[i];
  }
}

std::uint32_t GraphSamples::ScaleStep(std::uint32_t kbps) {
  // The starting step depends on the rate band, and the loop multiplies it by ten while the rate
  // still reaches it, stopping once the step is 4000000 or more. For example, 30 KB starts and
  // stays at 100, while 150000 KB starts at 100000 and ends at 1000000.
  std::uint32_t step = kbps < 10 ? 25 : kbps < 50 ? 100 : kbps < 100 ? 250 : kbps < 1000 ? 5000 : 100000;
  while (step < 4000000 && kbps >= step) step *= 10;
  // A smaller step than the current scale_ is never returned, so the scale can only grow.
  if (step < scale_) return scale_;
  scale_ = step;
  return step;
}

GraphSamples::Channel GraphSamples::Take(int which) {
  const std::uint32_t bytes = last_[which] - previous_[which];  // modular: a wrap is no negative rate
  const std::uint32_t kb = bytes / 1024;
  // The peak follows only the total channel, in bytes, not in KB.
  if (which == 0) peak_ = std::max(peak_, bytes);
  return {bytes, kb, ScaleStep(kb)};
}

GraphSamples::Channel GraphSamples::Total() { return Take(0); }
GraphSamples::Channel GraphSamples::Status() { return Take(1); }
GraphSamples::Channel GraphSamples::Message() { return Take(2); }

}  // namespace tavrel::console

#pragma once
// The Pipes page apart from its widgets: the console's copy of the server's pipes as a list
// model, the pipe list messages, the commands that change the list, and the traffic samples of
// a graph window.
#include <QAbstractTableModel>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "console/core/console_log.h"
#include "protocol/record_codec.h"

namespace tavrel::console {

inline constexpr std::int32_t kPipeKindTable = 3;

struct TPipe {
  std::string PID;
  std::string Name;
  std::string SIP;
  std::string DIP;
  std::string Account;
  std::string Password;  // string-cipher form; never deciphered for display
  bool Active = false;
  std::int32_t PipeKind = kPipeKindTable;
  int image = 87;        // the row's picture, from the last list's state and kind
  bool has_row = false;
};

// The row picture of a pipe by its state (0 table entry, 1 linked, 2 not linked) and kind.
int PipeImage(std::int32_t state, std::int32_t kind);

namespace pipe_tag {
inline constexpr std::int32_t kPID = 100, kSIP = 101, kDIP = 102, kActive = 104, kEnd = 105, kState = 106,
                              kPipeKind = 107, kName = 108, kGraphKey = 109, kSampleTime = 110,
                              kTotalBytes = 111, kStatusBytes = 112, kMessageBytes = 113, kAccount = 120,
                              kPassword = 121;
}

// TPipes: one row per pipe with a row (columns TDesc, TIP, TType, TEnabled, TAccount).
class PipeListModel : public QAbstractTableModel {
  Q_OBJECT

 public:
  enum Column { kColDesc, kColIP, kColType, kColEnabled, kColAccount, kColumns };
  static constexpr int kPidRole = Qt::UserRole + 20;
  static constexpr int kImageRole = Qt::UserRole + 2;  // the same role as the directory lists' picture
  static constexpr int kBlueRole = Qt::UserRole + 21;

  explicit PipeListModel(QObject* parent = nullptr) : QAbstractTableModel(parent) {}
  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

  // PipeList: records by PID, case-insensitive order.
  TPipe& AddPipe(const std::string& pid);
  TPipe* SearchPipe(const std::string& pid) const;
  void DeletePipe(const std::string& pid);
  void cClearPipes();
  std::size_t size() const { return pipes_.size(); }
  // Gives the record a row when it has none, else redraws its row.
  void ShowPipe(const std::string& pid);
  // PIDs with a row, in model row order.
  std::vector<std::string> RowPids() const;
  int RowOf(const std::string& pid) const;

 private:
  std::vector<std::unique_ptr<TPipe>> pipes_;  // sorted by PID without regard to case
  std::vector<TPipe*> rows_;
};

// What the page does; the widgets pass the selection as PIDs, first selected first, and the row
// order of the list as the view shows it.
class ConsolePipes : public QObject {
  Q_OBJECT

 public:
  using Sender = std::function<void(const TaggedRecord&)>;
  using RowOrder = std::function<std::vector<std::string>()>;
  ConsolePipes(ConsoleLog& log, Sender sender, QObject* parent = nullptr);

  PipeListModel& model() { return model_; }
  bool enabled() const { return enabled_; }
  void SetRowOrder(RowOrder order) { row_order_ = std::move(order); }

  void cInPipeSet(TaggedRecord& record);
  void cInGraphTrafficPipe(TaggedRecord& record);
  void cOutPipesGet();
  void cOutPipesSet();
  void cOutPipeGraphTraffic(const std::string& pid, const std::string& key);
  void Reset();

  std::string BPipesAddClick();
  // Name and address from the dialog; account and password as the dialog holds them.
  void EditPipe(const std::string& pid, const std::string& name, const std::string& dip, const std::string& account,
                const std::string& password);
  void EnablePipe(const std::string& pid, bool active);
  // `pids` in selection order; they are deleted from the last to the first.
  void DeletePipes(const std::vector<std::string>& pids);

  // The graph windows that take the samples of their key.
  using SampleSink = std::function<void(std::uint32_t total, std::uint32_t status, std::uint32_t message)>;
  void AddGraph(const std::string& key, SampleSink sink) { graphs_[key] = std::move(sink); }
  void RemoveGraph(const std::string& key) { graphs_.erase(key); }

 signals:
  void listChanged();
  void pageEnabled();

 private:
  ConsoleLog& log_;
  Sender sender_;
  RowOrder row_order_;
  PipeListModel model_;
  bool enabled_ = false;
  std::map<std::string, SampleSink> graphs_;
};

// The counters of one graph window: byte counts of the pipe link, kept unsigned so that a
// counter that wrapped still gives the bytes since the last sample.
class GraphSamples {
 public:
  void AddSample(std::uint32_t total, std::uint32_t status, std::uint32_t message);
  // The step for a rate in KB per poll; only grows while the window is open.
  std::uint32_t ScaleStep(std::uint32_t kbps);
  struct Channel {
    std::uint32_t bytes;  // difference of the last two samples
    std::uint32_t kb;     // the same in KB, cut
    std::uint32_t scale;
  };
  Channel Total();
  Channel Status();
  Channel Message();
  std::uint32_t last_total() const { return last_[0]; }
  std::uint32_t peak() const { return peak_; }
  std::uint32_t scale() const { return scale_; }

 private:
  Channel Take(int which);
  std::uint32_t last_[3] = {0, 0, 0};
  std::uint32_t previous_[3] = {0, 0, 0};
  std::uint32_t peak_ = 0;
  std::uint32_t scale_ = 0;
};

}  // namespace tavrel::console

/*
 * Runs configured external commands to bring a dial-up line up, take it down and list the phone
 * book, passing each output line to the callbacks. Run expands the request's placeholders in every
 * argument, starts the program directly, writes optional input and spins a local event loop until
 * the process ends, fails or times out. Dial records a successful request and marks the line up;
 * HangUp acts only on that state and reuses the recorded request.
 */
#include "client/core/dial_up.h"

#include <QEventLoop>
#include <QProcess>
#include <QTimer>

#include "client/core/text_helpers.h"

namespace tavrel::client {
namespace {

std::string Replace(std::string text, std::string_view name, const std::string& value) {
  // The next search starts after the inserted value, so a value that itself contains the name is
  // not expanded again: replacing "%PHONE%" in "x%PHONE%y" with "555" gives "x555y" and resumes at
  // offset 4.
  for (std::size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + value.size())) {
    text.replace(at, name.size(), value);
  }
  return text;
}

std::string Expand(const std::string& argument, const DialRequest& r) {
  std::string out = Replace(argument, "%ENTRY%", r.phonebook_entry);
  out = Replace(std::move(out), "%PHONE%", r.phone);
  out = Replace(std::move(out), "%USER%", r.user);
  out = Replace(std::move(out), "%DOMAIN%", r.domain);
  return Replace(std::move(out), "%CALLBACK%", r.callback);
}

// Splits the bytes at line ends, keeping an unfinished line for later.
void TakeLines(QByteArray& pending, const std::function<void(std::string_view)>& on_line) {
  // Each pass takes the bytes before the next newline, trims them and drops them from the buffer
  // together with the newline. Bytes after the last newline stay pending for the next read, and
  // blank lines are not reported.
  for (qsizetype end = pending.indexOf('\n'); end >= 0; end = pending.indexOf('\n')) {
    const std::string line = Trim(std::string_view(pending.constData(), static_cast<std::size_t>(end)));
    pending.remove(0, end + 1);
    if (!line.empty() && on_line) on_line(line);
  }
}

}  // namespace

CommandDialUp::Outcome CommandDialUp::Run(const std::vector<std::string>& command, const DialRequest& request,
                                          const std::string& input,
                                          const std::function<void(std::string_view)>& on_line) {
  Outcome outcome;
  if (command.empty()) return outcome;
  QProcess process;
  QStringList arguments;
  for (std::size_t i = 1; i < command.size(); ++i) arguments << QString::fromStdString(Expand(command[i], request));
  QByteArray pending;
  QObject::connect(&process, &QProcess::readyReadStandardOutput, &process, [&] {
    pending += process.readAllStandardOutput();
    TakeLines(pending, on_line);
  });
  QEventLoop loop;
  QObject::connect(&process, &QProcess::finished, &loop, &QEventLoop::quit);
  QObject::connect(&process, &QProcess::errorOccurred, &loop, &QEventLoop::quit);
  QTimer timeout;
  timeout.setSingleShot(true);
  QObject::connect(&timeout, &QTimer::timeout, &loop, &QEventLoop::quit);
  process.start(QString::fromStdString(Expand(command[0], request)), arguments);
  if (!process.waitForStarted()) {
    outcome.error_output = process.errorString().toStdString();
    return outcome;
  }
  outcome.started = true;
  if (!input.empty()) process.write(input.data(), static_cast<qint64>(input.size()));
  // Closing standard input gives the command end-of-file, so one that reads input does not wait
  // for more.
  process.closeWriteChannel();
  timeout.start(commands_.timeout_ms);
  // Dialling takes its time; the client's events go on meanwhile.
  if (process.state() != QProcess::NotRunning) loop.exec();
  // A process still running after the loop is treated as timed out: it is killed, given up to
  // three seconds to go, and the time-out text becomes the failure.
  if (process.state() != QProcess::NotRunning) {
    process.kill();
    process.waitForFinished(3000);
    outcome.error_output = "The dial-up command did not finish in time.";
    return outcome;
  }
  pending += process.readAllStandardOutput();
  // A final newline flushes a last line that the command left unterminated.
  pending += '\n';
  TakeLines(pending, on_line);
  outcome.finished = process.exitStatus() == QProcess::NormalExit;
  outcome.exit_code = process.exitCode();
  outcome.error_output = Trim(process.readAllStandardError().toStdString());
  return outcome;
}

bool CommandDialUp::Dial(const DialRequest& request, std::string& failure) {
  const std::vector<std::string>& command = request.by_phonebook ? commands_.entry : commands_.number;
  if (command.empty()) {
    failure = "Dial-up error: No command is configured to dial a number.";
    if (on_error) on_error(failure);
    return false;
  }
  if (on_status) on_status("Dialing", request.by_phonebook ? request.phonebook_entry : request.phone);
  // The password goes to standard input, followed by a newline, only when a bare number is
  // dialled; phone-book dialling writes nothing.
  const std::string input = request.by_phonebook || request.password.empty() ? std::string() : request.password + "\n";
  const Outcome outcome = Run(command, request, input, [this](std::string_view line) {
    if (on_status) on_status(line, "Dial");
  });
  if (outcome.finished && outcome.exit_code == 0) {
    last_ = request;
    line_up_ = true;
    if (on_status) on_status("Connected", request.by_phonebook ? request.phonebook_entry : request.phone);
    return true;
  }
  failure = "Dial-up error " + std::to_string(outcome.exit_code) + ": " +
            (outcome.error_output.empty() ? std::string("The line could not be opened.") : outcome.error_output);
  if (on_error) on_error(failure);
  return false;
}

void CommandDialUp::HangUp() {
  // The flag is cleared before the command runs, so a failing hang-up is not repeated and a second
  // call does nothing.
  if (!line_up_) return;
  line_up_ = false;
  Run(commands_.hang_up, last_, {}, [this](std::string_view line) {
    if (on_status) on_status(line, "Hang up");
  });
}

void CommandDialUp::ListPhonebook() {
  // An empty request makes every placeholder in the list command expand to nothing.
  Run(commands_.list, DialRequest{}, {}, [this](std::string_view line) {
    if (on_phonebook_entry) on_phonebook_entry(line);
  });
}

}  // namespace tavrel::client

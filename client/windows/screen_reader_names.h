#pragma once
// Names for the parts of Qt's controls that Qt leaves unnamed, so that a screen reader can say
// what they are: a tool bar's overflow button, and the typing field inside a hot-key control
// (the part that takes the keyboard focus).
class QWidget;

namespace tavrel::client::windows {

// Names those parts in `root` and below it (`root` may be a tool bar itself); a part that has a
// name already keeps it.
void NameUnnamedParts(QWidget& root);

}  // namespace tavrel::client::windows

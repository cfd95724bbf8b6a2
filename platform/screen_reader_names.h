#pragma once
// Names for the inner controls that Qt leaves unnamed, so that a screen reader can say what they
// are: a tool bar's overflow button, and the typing field inside a hot-key control (which takes
// the keyboard focus in the control's stead).
class QWidget;

namespace tavrel {

// Names them in `root` and below it (`root` may be a tool bar itself); one that has a name
// already keeps it.
void NameUnnamedParts(QWidget& root);

}  // namespace tavrel

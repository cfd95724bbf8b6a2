#pragma once
// The composer's thesaurus: the meanings and synonyms of a word from a thesaurus in the
// OpenOffice "MyThes" form (an index "th_*.idx" beside its data "th_*.dat"), the one in the
// program folder first, else the system's English one.
#include <QString>
#include <QStringList>
#include <vector>

namespace tavrel::client::windows {

// One meaning of a word: its part of speech and its synonyms.
struct Meaning {
  QString part;
  QStringList synonyms;
};

// The index file to use; empty: none (and no Thesaurus command).
QString FindThesaurus(const QString& folder);

// The meanings of a word (any case) in the thesaurus of that index; none when it has no entry.
std::vector<Meaning> LookUp(const QString& index, const QString& word);

}  // namespace tavrel::client::windows

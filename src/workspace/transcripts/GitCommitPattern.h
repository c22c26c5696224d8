#pragma once

#include <QStringView>

namespace pontavo {

// Whether a shell command runs git commit or git push: at the start of a line, or right after
// ";", "&&", "||" or "(", optional white space, "git", white space, any number of options
// (a word beginning with "-", optionally followed by one argument word), then "commit" or
// "push" ending at a word boundary. Same language as
//   (?m)(^|;|&&|\|\||\()\s*git\s+(-\S+\s+(\S+\s+)?)*(commit|push)\b
// but matched in one pass over the words, so long option lists cannot make it backtrack.
bool commitsOrPushes(QStringView command);

} // namespace pontavo

#pragma once

#include "updater/Updater.h"

#include <string>

namespace Updater
{
// Results of the copy.
inline constexpr int kCopyOk = 0;
inline constexpr int kCopySourceNotOpened = -1;
inline constexpr int kCopyDestinationNotWritten = -2;
inline constexpr int kCopyCreateFolderFailed = -100;
inline constexpr int kCopyExamineFolderFailed = -101;
inline constexpr int kCopyNotAFolder = -102;

// Copies the staged tree (paths.stagingDir) over paths.destinationRoot.
//
// All files are first written as temporary files beside their destinations and
// only renamed into place once the whole tree has been written; the replaced
// files are kept until every rename succeeded and put back when one fails. So a
// failure (an unreadable file, a full disk, a file where a folder belongs, a
// rename refused half-way) leaves every installed file as it was. The staged tree is walked without following links;
// links are recreated as links. Returns kCopyOk or the first failure's code.
int CopyTree(const Paths& paths, const Actions& actions);
} // namespace Updater

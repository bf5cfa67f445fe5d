// The undo journal of a change-set write. Before a change-set write replaces any block
// file it stores, in notes/<docId>/block-change.journal, the exact bytes document.json
// holds and will hold, and the bytes of every block file it is about to replace (or that
// the file did not exist), and the blocks whose files go once the write is committed. The
// journal is emptied once document.json holds the new bytes and those files are gone.
//
// A journal found later means the write stopped part-way (a crash, or a failure whose
// rollback failed too). Recovery then keeps the write when document.json already holds
// the new bytes (it was committed), and otherwise puts every listed file back, so that a
// reader never sees half a transaction and no block of the committed state is lost.
//
// The file stays once made and is rewritten in place; empty means no journal. So a write
// flushes only the file, never its folder (which a new name or a removal would need).
// The content is framed by its length and check sum, so that a write torn by a crash
// reads as damaged. A damaged journal is dropped: the journal is flushed before any block
// file is touched, so a torn one stands for a write that changed nothing yet.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace tarnwick::filesys {

struct BlockChangeJournal {
  struct File {
    std::string block_id;
    std::optional<std::string> before;  // none: the file did not exist
  };
  std::string meta_before;
  std::string meta_after;
  std::vector<File> files;
  // Blocks that leave the document: their files are removed once document.json holds
  // meta_after (a recovery of a committed write finishes the removal).
  std::vector<std::string> removed;
};

std::filesystem::path blockChangeJournalPath(std::string_view doc_id);
bool hasBlockChangeJournal(std::string_view doc_id);

// The bytes of the journal file: a header line with the length and check sum of the
// JSON that follows it.
std::string encodeBlockChangeJournal(const BlockChangeJournal& journal);
core::Status writeBlockChangeJournal(std::string_view doc_id, const BlockChangeJournal& journal);
// A journal that is empty or missing is kNotExist; one whose frame does not match is
// kInvalid. An unframed journal (written whole by earlier versions) is read as JSON.
core::Result<BlockChangeJournal> readBlockChangeJournal(std::string_view doc_id);
// Empties the journal without flushing it: the next journal written over it is flushed,
// and a write that keeps no journal of its own settles it first (below).
void clearBlockChangeJournal(std::string_view doc_id);
// Before a write of the block store that keeps no journal (document.json alone, a whole
// save): makes the journal's emptiness durable unless it is known to be. Otherwise a
// power cut could bring back the journal of an earlier write, whose recovery would then
// undo this write's files.
core::Status settleBlockChangeJournal(std::string_view doc_id);

// Puts back the first `count` files of the journal. Stops at the first failure.
core::Status restoreBlockFiles(std::string_view doc_id, const BlockChangeJournal& journal,
                               std::size_t count);

// Removes the files of the journal's removed blocks (a missing one is no error).
core::Status removeBlockFiles(std::string_view doc_id, const BlockChangeJournal& journal);

// Finishes or undoes an interrupted change-set write, then removes the journal. Nothing
// to do without a journal. The caller holds the document's write lock.
core::Status RecoverBlockChangeJournalLocked(std::string_view doc_id);

}  // namespace tarnwick::filesys

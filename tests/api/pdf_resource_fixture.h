// The workspace fixture with one PDF in the catalogue ("pdf1", a tiny original on disk),
// for the routes of a PDF's reading state and mind maps.
#pragma once

#include <string>

#include "api/workspace_fixture.h"
#include "filesys/pdf_state/pdf_state.h"
#include "filesys/resource_files.h"
#include "index/resources.h"

namespace tarnwick::api::testing {

class PDFResourceTest : public WorkspaceTest {
 protected:
  void SetUp() override {
    WorkspaceTest::SetUp();
    filesys::invalidatePDFStateReadCache("");
    id_ = MakePDF("pdf1");
  }
  std::string MakePDF(const std::string& id) {
    index::Resource r;
    r.ID = id;
    r.Kind = "pdf";
    r.Name = r.OriginalName = id + ".pdf";
    r.FileName = id + "-a.pdf";
    EXPECT_TRUE(index::CreateResource(r));
    tarnwick::testing::WriteFile(filesys::GetResourcePath("pdf", r.FileName), "%PDF-1.4\n%%EOF\n");
    return id;
  }
  // The PDF's current state revision: the base a client would send.
  std::string Base() { return filesys::CurrentPDFStateRevision(id_); }
  std::string id_;
};

}  // namespace tarnwick::api::testing

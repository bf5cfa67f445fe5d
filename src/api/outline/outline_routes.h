// The four routes of the automatic outline: start a job, poll it, cancel it, and confirm
// its draft (or the client's edit of it) as the PDF's custom outline.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "http/context.h"
#include "outline/jobs.h"
#include "outline/records.h"

namespace tarnwick::api {

void handlePDFAutoOutlineGeneratePost(http::Context& c);
void handlePDFAutoOutlineJobGet(http::Context& c);
void handlePDFAutoOutlineJobCancelPost(http::Context& c);
void handlePDFAutoOutlineConfirmPost(http::Context& c);

// The process's outline jobs.
outline::pdfAutoOutlineJobRegistry& pdfAutoOutlineJobs();
// The draft a confirmation takes: the job's, else the PDF's draft file of this detector.
std::optional<outline::pdfAutoOutlineDraft> findPDFAutoOutlineDraft(std::string_view job_id,
                                                                    std::string_view resource_id,
                                                                    std::string_view pdf_hash);
// Ends every job and starts a fresh registry on this clock (tests).
void resetPDFAutoOutlineJobsForTest(std::shared_ptr<outline::pdfAutoOutlineClock> clock);

}  // namespace tarnwick::api

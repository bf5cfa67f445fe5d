// The PDF state routes' side of the state transaction (pdfannot/state_store.h): the 409
// reply to a base-revision error. The loader, the writer and the transaction are named
// here as the routes call them.
#pragma once

#include "http/context.h"
#include "index/resources.h"
#include "pdfannot/state_store.h"
#include "pdfannot/transaction.h"

namespace tarnwick::api {

using filesys::PDFAnnotation;
using filesys::PDFState;
using pdfannot::annotationRowsFromPDFState;
using pdfannot::applyPDFAnnotationEdit;
using pdfannot::annotationsFromPDFState;
using pdfannot::applyPDFStateTransaction;
using pdfannot::loadPDFAnnotationStore;
using pdfannot::loadPDFCoreStateForResource;
using pdfannot::loadPDFStateForResponse;
using pdfannot::loadPDFStateRowsForResponse;
using pdfannot::normalizePDFAnnotationForResource;
using pdfannot::pdfAnnotationsFromIndex;
using pdfannot::pdfStateFromResource;
using pdfannot::PDFStateWithRows;
using pdfannot::savePDFRuntimeStoresOnly;
using pdfannot::savePDFStateAndRuntimeStores;
using pdfannot::SetPDFAnnotationEditsForTest;
using pdfannot::shouldRejectEmptyPDFStateOverwrite;

// Answers the two base errors with 409 and the current state; false for any other error.
bool respondPDFStateTransactionError(http::Context& c, const pdfannot::TransactionResult& result,
                                     const index::Resource& row);

}  // namespace tarnwick::api

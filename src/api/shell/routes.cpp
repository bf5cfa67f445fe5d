/*
 * Builds the process's HTTP surface: the shared PDF services, made on first use, and the router
 * with its middleware chain and route table. Setting up the router also starts the transaction
 * worker, registers the trash kinds and recovers pending trash operations, in that order, before a
 * route exists. The table binds a method and path to a handler, with options for body size and for
 * where the handler may run. Feature modules with their own registration functions add theirs at
 * the end, followed by the fallback for unmatched paths.
 */
#include "api/shell/routes.h"

#include <cstdint>
#include <limits>

#include "api/ai/agent.h"
#include "api/ai/ai_media.h"
#include "api/calendar/calendar.h"
#include "api/cards/card_capture.h"
#include "api/cards/cards.h"
#include "api/exchange/assets.h"
#include "api/exchange/backup.h"
#include "api/index/block_links.h"
#include "api/index/block_move.h"
#include "api/index/blocks.h"
#include "api/index/index_routes.h"
#include "api/index/index_status.h"
#include "api/exchange/clipper.h"
#include "api/shell/cors.h"
#include "api/database/databases.h"
#include "api/documents/documents.h"
#include "api/graph/graph_layout.h"
#include "api/graph/graph_views.h"
#include "api/exchange/export_import.h"
#include "api/exchange/export_pdf.h"
#include "api/shell/frontend.h"
#include "api/documents/history.h"
#include "api/ai/local_plugins.h"
#include "api/documents/notebooks.h"
#include "api/shell/perf_counters.h"
#include "api/ai/plugin_archive.h"
#include "api/shell/perf_diag.h"
#include "api/index/relations.h"
#include "api/package/workspace_packages.h"
#include "api/sync/workspace_sync.h"
#include "api/pdf/pdf_index_routes.h"
#include "api/ocr/ocr.h"
#include "api/ocr/pdf_ocr_queue_routes.h"
#include "api/ocr/pdf_ocr_routes.h"
#include "api/outline/outline_routes.h"
#include "api/resources/mindmap_records.h"
#include "api/resources/pdf_mindmaps.h"
#include "api/resources/resource_trash.h"
#include "api/resources/pdf_assets.h"
#include "api/resources/pdf_state_routes.h"
#include "api/resources/pdf_viewer_state.h"
#include "api/pdf/pdfium_routes.h"
#include "api/history/resource_history.h"
#include "api/resources/resources.h"
#include "api/index/search.h"
#include "api/ai/speech.h"
#include "api/shell/storage_cleanup.h"
#include "api/shell/storage_locations.h"
#include "api/documents/tags.h"
#include "api/documents/transactions.h"
#include "api/trash/trash.h"
#include "api/trash/mindmap_cards.h"
#include "api/trash/restore_kinds.h"
#include "api/ai/translation.h"
#include "api/shell/workspace_bootstrap.h"
#include "api/shell/workspace_events.h"
#include "cards/deck_trash.h"
#include "index/resources.h"
#include "pdfocr/page_job.h"
#include "observability/http_middleware.h"
#include "transaction/worker.h"
#include "trash/recovery.h"

namespace tarnwick::api {

// The first call builds the services and later calls return the same object; threads that arrive
// during the build wait for it. Nothing called while building may call Services() itself, because
// re-entering the initialisation of a static is undefined behaviour. The object is never deleted,
// so a thread still running at exit does not find it destroyed.
PDFServices& Services() {
  static PDFServices* services = [] {
    auto* s = new PDFServices();
    // The order follows the dependencies: the text index is given the engine, the renderer both of
    // them, and the scheduler all three. Moving a line up would hand an empty service to the next
    // constructor.
    s->engine = pdfium::NewService();
    s->text_index = pdfindex::NewService(s->engine, pdfindex::DefaultConfig());
    s->renderer = pdfrender::NewService(s->engine, s->text_index, pdfrender::Config{180, "pdfium-v1", 2});
    // A failed OCR job leaves its error on the page in the text index.
    s->ocr_scheduler = pdfocr::newPDFOCRScheduler({s->text_index, s->renderer, s->engine});
    return s;
  }();
  return *services;
}

// Not just a builder: each call repeats the process-wide steps below before it makes a new router.
// The caller owns the result.
std::unique_ptr<http::Router> SetupRouter() {
  transaction::StartWorker();
  // All three registrations come before the recovery call, so that it runs with the full set of
  // kinds in place. A new trash kind has to be registered here too, not after the recovery.
  RegisterTrashRestoreKinds();
  cards::RegisterCardDeckTrashKind();
  RegisterResourceTrashIn();
  // Runs before the router is made, so no request can arrive through it until this call has
  // returned.
  trash::recoverPendingTrashOperations();

  auto router = std::make_unique<http::Router>();
  router->Use(observability::TraceMiddleware);
  // Placed ahead of the CORS step so that requests refused there, and preflights answered there,
  // are counted as well.
  router->Use(perfDiagnosticMiddleware);
  router->Use(observability::RequestLoggingMiddleware);
  router->Use(observability::RecoveryMiddleware);
  // The extra origins are read from the environment at this point and the settings are handed to
  // the middleware, so a later change to TARNWICK_ALLOWED_ORIGINS has no effect on this router.
  router->Use(CORSMiddleware(localCORSConfig()));

  // Paths added through this group are written without the prefix: "/tags" is reached as
  // "/api/tags". The front end fallback answers unmatched paths under the same prefix with JSON,
  // so a route added outside it behaves differently when misspelt.
  auto api = router->Group("/api");
  api.GET("/workspace/events", handleWorkspaceEvents);
  // runs_inline is given to three small status reads in this table: this one, the diagnostics and
  // the index status. Handlers that wait on files or services belong on the ordinary path.
  api.GET("/workspace/events/version", handleWorkspaceEventsVersion, {.runs_inline = true});
  api.GET("/storage/locations", handleStorageLocationsGet);
  api.PUT("/storage/locations", handleStorageLocationsPut);
  api.GET("/storage/cleanup", handleStorageCleanupInspect);
  api.POST("/storage/cleanup", handleStorageCleanupRun);
  // The poll passes through the counting middleware first, so it is part of its own figures: with
  // no other traffic, activeRequests reads 1, not 0.
  api.GET("/perf/diag", handlePerfDiag, {.runs_inline = true});
  api.POST("/transactions", handleTransaction);
  api.GET("/tags", handleListTags);
  api.GET("/tags/deleted", handleListDeletedTags);
  api.POST("/tags", handleCreateTag);
  api.PUT("/tags/:id", handleUpdateTag);
  api.DELETE("/tags/:id", handleDeleteTag);
  api.POST("/tags/:id/notes/:noteId", handleAddTagToNote);
  api.DELETE("/tags/:id/notes/:noteId", handleRemoveTagFromNote);
  api.GET("/workspace/bootstrap", handleWorkspaceBootstrap);
  api.PUT("/workspace/settings", handleWorkspaceSettingsPut);
  api.POST("/workspace/export", handleWorkspacePackageExport);
  // An upload is spooled to disk and read from there, never held in memory.
  api.POST("/workspace/import/preview", handleWorkspacePackagePreview,
           http::RouteOptions{kWorkspacePackageImportBodyLimit});
  // The unnamed value fills the first member of RouteOptions, the body limit. Preview and import
  // share one constant, so a package small enough to preview is also small enough to import.
  api.POST("/workspace/import", handleWorkspacePackageImport, http::RouteOptions{kWorkspacePackageImportBodyLimit});
  // A sync waits on the remote store for as long as its transfers take.
  api.POST("/workspace/sync", handleWorkspaceSync, {.waits_outside = true});
  api.GET("/documents", handleListDocuments);
  api.GET("/documents/:id", handleGetDocument);
  api.POST("/documents", handleCreateDocument);
  api.DELETE("/documents/:id", handleDeleteDocument);
  api.PUT("/documents/:id/markdown", handleReplaceDocumentMarkdown);
  api.POST("/export/markdown", handleExportMarkdown);
  api.POST("/import/markdown", handleImportMarkdown);
  api.GET("/export/static/:id", handleExportStatic);
  api.POST("/export/pdf", handleExportPDF);
  // Backup and restore share a path and differ by method. The restore's limit works out as 256 <<
  // 20 = 268,435,456 bytes, or 256 MiB.
  api.GET("/backup/json", handleBackupJSON);
  // A restore takes back what the backup gave, which holds the whole workspace's notes.
  api.POST("/backup/json", handleRestoreBackupJSON, http::RouteOptions{256ull << 20});
  api.POST("/assets/upload", handleAssetUpload);
  // "manifest" and "proxy" would also fit the :filename pattern below. Keep the fixed names ahead
  // of it, so that the outcome does not hang on how the router ranks the two.
  api.GET("/assets/manifest", handleAssetManifest);
  api.GET("/assets/proxy", handleAssetProxy, {.waits_outside = true});
  api.GET("/assets/:filename", handleAssetGet);
  api.POST("/assets/rebuild", handleAssetRebuild);
  api.POST("/assets/clean", handleAssetClean);
  api.POST("/assets/upload-url", handleAssetUploadURL, {.waits_outside = true});
  api.PUT("/documents/:id/rename", handleRenameDocument);
  api.PUT("/documents/:id/move", handleMoveDocument);
  api.POST("/documents/:id/open-location", handleOpenDocumentLocation);
  api.POST("/notebooks", handleCreateNotebook);
  api.PUT("/notebooks/:id", handleRenameNotebook);
  api.DELETE("/notebooks/:id", handleDeleteNotebook);
  api.GET("/tree", handleDocumentTree);
  api.GET("/recent", handleListRecentDocs);
  api.POST("/recent", handleAddRecentDoc);
  api.GET("/documents/:id/history", handleListHistory);
  api.GET("/documents/:id/history/:date", handleReadHistory);
  api.DELETE("/documents/:id/history/:date", handleDeleteHistory);
  api.POST("/documents/:id/history/:date/restore", handleRestoreHistory);
  api.GET("/resources", handleResourceList);
  // The upload has no size limit: the body is spooled to disk and streamed into place.
  api.POST("/resources/upload", handleResourceUpload,
           http::RouteOptions{std::numeric_limits<uint64_t>::max()});
  api.GET("/resources/:id/file", handleResourceFile);
  api.PATCH("/resources/:id", handleResourceUpdate);
  api.POST("/resources/:id/move", handleResourceMove);
  api.DELETE("/resources/:id", handleResourceDelete);
  api.GET("/databases", handleDatabaseList);
  api.GET("/entities/:type/:id/properties", handleEntityPropertiesGet);
  api.PATCH("/entities/:type/:id/properties", handleEntityPropertiesPatch);
  api.GET("/graph/global", handleGraphGlobal);
  api.GET("/graph/document/:documentId", handleGraphDocument);
  api.GET("/graph/block/:documentId/:blockId", handleGraphBlock);
  api.GET("/graph/mindmap/:mindmapId", handleGraphMindmap);
  api.GET("/graph/pdf/:pdfId", handleGraphPDF);
  api.GET("/graph/neighbors/:nodeId", handleGraphNeighbors);
  api.GET("/graph/layout", handleGraphLayoutGet);
  api.POST("/graph/layout/save", handleGraphLayoutSave);
  // Bound to the same handler as GET /graph/global, so any change to that handler changes this
  // route as well.
  api.POST("/graph/reindex", handleGraphGlobal);
  api.GET("/trash", handleTrashList);
  // The one GET with an id under /trash. The actions below are POST, so words such as "check" or
  // "restore" do not compete with an id.
  api.GET("/trash/:id", handleTrashDetail);
  api.POST("/trash/check", handleTrashCheck);
  api.POST("/trash/restore-plan", handleTrashRestorePlan);
  api.POST("/trash/restore", handleTrashRestore);
  api.POST("/trash/delete", handleTrashDelete);
  api.POST("/trash/mindmap-cards", handleTrashMindmapCards);
  api.GET("/folders", handleFolderList);
  api.POST("/folders", handleFolderCreate);
  api.PATCH("/folders/:id", handleFolderUpdate);
  api.DELETE("/folders/:id", handleFolderDelete);
  // Continues the /resources group from above: here the content of a resource is read, saved,
  // snapshotted and restored, while the earlier lines list, upload, move and delete. Look in both
  // places before adding a path under /resources/:id.
  api.GET("/resources/:id", handleGetResource);
  api.POST("/resources/:id/save", handleSaveResource);
  api.POST("/resources/:id/snapshot", handleSnapshotResource);
  api.GET("/resources/:id/history", handleListResourceHistory);
  api.GET("/resources/:id/history/:revision", handleReadResourceRevision);
  api.POST("/resources/:id/restore", handleRestoreResource);
  api.POST("/history/gc", handleResourceHistoryGC);
  api.GET("/history/storage", handleResourceHistoryStorage);
  // These routes (and the remote asset ones above) wait on outside services or engine
  // programs: each holds a place of that bound (503 beyond it), so that together they
  // never take the whole worker pool.
  api.POST("/agent/chat", handleAgentChat, {.waits_outside = true});
  api.POST("/agent/chat/stream", handleAgentChatStream, {.waits_outside = true});
  api.GET("/agent/history", handleAgentHistoryGet);
  api.PUT("/agent/history", handleAgentHistoryPut);
  api.GET("/agent/tools", handleAgentTools);
  api.POST("/agent/web-search", handleAgentWebSearch, {.waits_outside = true});
  // Audio arrives as base64 inside the JSON body: up to 80 MiB decoded.
  api.POST("/audio/upload", handleAudioUpload, http::RouteOptions{kAudioRouteBodyLimit});
  // The limit applies to the encoded body. Base64 turns 3 bytes into 4, so 80 MiB of audio becomes
  // about 107 MiB of text before the JSON around it. Both audio routes use the same constant; this
  // one names its options because it also waits on an outside service.
  api.POST("/asr/transcribe", handleASRTranscribe,
           {.max_body_bytes = kAudioRouteBodyLimit, .waits_outside = true});
  // Left unwrapped because it only reads: any origin that the CORS step admits may ask for the
  // list.
  api.GET("/plugins/local", handleLocalPluginsGet);
  // What these change is run by the backend later: the application's own senders only.
  api.POST("/plugins/local/:id/install", AppSendersOnly(handleLocalPluginInstallPost, {.needs_install_header = true}),
           {.waits_outside = true});
  // Plug-in archives are spooled to disk; the layout model alone is close to 800 MiB.
  api.POST("/plugins/local/:id/import", AppSendersOnly(handleLocalPluginImportPost, {.needs_install_header = true}),
           http::RouteOptions{kPluginArchiveUploadLimit});
  // The default rule checks the sender but asks for no install header. A form cannot send DELETE,
  // and a script on another origin needs a preflight for that method.
  api.DELETE("/plugins/local/:id", AppSendersOnly(handleLocalPluginDelete));
  api.POST("/ai/correct-speech", handleCorrectSpeech, {.waits_outside = true});
  api.POST("/ai/correct-latex", handleCorrectLatex, {.waits_outside = true});
  api.POST("/ocr/formula", handleFormulaOCR, {.waits_outside = true});
  api.POST("/ocr/recognize", handleOCRRecognize, {.waits_outside = true});
  api.GET("/translate/providers", handleTranslationProviders);
  api.POST("/translate", handleTranslateText, {.waits_outside = true});
  api.GET("/search/v2", handleSearchV2);
  api.GET("/index/status", handleIndexStatus, {.runs_inline = true});
  api.GET("/index/types", handleIndexTypes);
  api.GET("/index/tags", handleIndexTags);
  api.GET("/index/health", handleIndexHealth);
  api.POST("/index/rebuild", handleIndexRebuild);
  api.POST("/index/repair", handleIndexRepair);
  // The only GET patterns under /blocks start with an id; the fixed words "previews" and
  // "move-to-doc" are POST, so they cannot be taken for one.
  api.GET("/blocks/:id", handleGetBlockByID);
  api.GET("/blocks/:id/preview", handleBlockPreview);
  api.POST("/blocks/previews", handleBlockPreviews);
  api.POST("/blocks/move-to-doc", handleMoveBlocksToDoc);
  api.GET("/blocks/:id/links", handleBlockLinks);
  api.GET("/blocks/:id/backlinks", handleBlockBacklinks);
  api.GET("/relations", handleRelationsList);
  api.GET("/relations/by-source", handleRelationsBySource);
  api.GET("/relations/by-target", handleRelationsByTarget);
  api.GET("/relations/status", handleRelationsStatus);
  api.GET("/pdf/:id/state", handlePDFStateGet);
  api.PUT("/pdf/:id/state", handlePDFStatePut);
  api.GET("/pdf/:id/annotations", handlePDFAnnotationsGet);
  api.POST("/pdf/:id/annotations", handlePDFAnnotationPost);
  api.PATCH("/pdf/:id/annotations/:annotationId", handlePDFAnnotationPatch);
  api.DELETE("/pdf/:id/annotations/:annotationId", handlePDFAnnotationDelete);
  // Singular "mindmap" addresses the nodes and edges of a PDF's map. The plural "mindmaps" under
  // the same PDF creates and updates maps by their own id, and the top-level /mindmaps routes are
  // a third set with other handlers.
  api.GET("/pdf/:id/mindmap", handlePDFMindmapGet);
  api.POST("/pdf/:id/mindmap/nodes", handlePDFMindmapNodePost);
  api.PATCH("/pdf/:id/mindmap/nodes/:nodeId", handlePDFMindmapNodePatch);
  api.DELETE("/pdf/:id/mindmap/nodes/:nodeId", handlePDFMindmapNodeDelete);
  api.POST("/pdf/:id/mindmap/edges", handlePDFMindmapEdgePost);
  api.DELETE("/pdf/:id/mindmap/edges/:edgeId", handlePDFMindmapEdgeDelete);
  api.POST("/pdf/:id/mindmaps", handlePDFMindmapsPost);
  api.PATCH("/pdf/:id/mindmaps/:mindmapId", handlePDFMindmapsPatch);
  api.GET("/mindmaps", handleMindmapList);
  api.POST("/mindmaps", handleMindmapCreate);
  api.PATCH("/mindmaps/:id", handleMindmapUpdate);
  api.DELETE("/mindmaps/:id", handleMindmapDelete);
  api.GET("/pdf/:id/viewer-state", handlePDFViewerStateGet);
  api.PUT("/pdf/:id/viewer-state", handlePDFViewerStatePut);
  // PATCH shares the PUT handler, so the two methods treat a body alike unless the handler looks
  // at the method.
  api.PATCH("/pdf/:id/viewer-state", handlePDFViewerStatePut);
  api.GET("/annotations", handleAnnotationsSearch);
  api.GET("/pdf-assets/:resourceId/:bucket/:filename", handlePDFAssetGet);
  api.GET("/card-assets/:filename", handleCardAssetGet);
  api.POST("/card-assets/upload", handleCardAssetUpload);
  api.POST("/pdf/:id/assets/upload", handlePDFAssetUpload);
  api.GET("/pdf/:id/document", handlePDFDocumentInfo);
  api.POST("/pdf/:id/release", handlePDFDocumentRelease);
  api.GET("/pdf/:id/index/pages/:pageNumber/analysis", handlePDFPageAnalysis);
  // Not the same as /index/pages/:pageNumber/text-index further down: the two paths differ only by
  // "/index" and go to different handlers.
  api.GET("/pdf/:id/pages/:pageNumber/text-index", handlePDFRuntimePageTextIndex);
  api.GET("/pdf/:id/index/meta", handlePDFIndexMeta);
  api.GET("/pdf/:id/index/manifest", handlePDFIndexManifest);
  api.GET("/pdf/:id/index-status", handlePDFIndexStatus);
  api.GET("/pdf/:id/index/outline", handlePDFIndexOutline);
  api.POST("/pdf/:id/index/open", handlePDFIndexOpen);
  // The choice is made per request: the handler runs inline only when pageImageFromMemory says so,
  // and otherwise goes the ordinary way. The predicate itself therefore has to stay cheap.
  api.GET("/pdf/:id/index/pages/:pageNumber/image", handlePDFIndexPageImage, {.inline_if = pageImageFromMemory});
  api.GET("/pdf/:id/index/pages/:pageNumber/render-model", handlePDFIndexPageRenderModel);
  api.GET("/pdf/:id/index/pages/:pageNumber/merged", handlePDFIndexPageMerged);
  api.GET("/pdf/:id/index/pages/:pageNumber/text-index", handlePDFIndexPageTextIndex);
  api.GET("/pdf/:id/index/search", handlePDFIndexSearch);
  api.POST("/pdf/:id/index/cancel", handlePDFIndexCancel);
  api.GET("/pdf/:id/ocr/status", handlePDFOCRStatusGet);
  api.POST("/pdf/:id/ocr/schedule", handlePDFOCRSchedulePost);
  api.POST("/pdf/:id/ocr/cancel", handlePDFOCRCancelPost);
  api.POST("/pdf/:id/ocr/activity", handlePDFOCRActivityPost);
  api.POST("/pdf/:id/outline/auto-generate", handlePDFAutoOutlineGeneratePost);
  api.GET("/pdf/:id/outline/jobs/:jobId", handlePDFAutoOutlineJobGet);
  api.POST("/pdf/:id/outline/jobs/:jobId/cancel", handlePDFAutoOutlineJobCancelPost);
  api.POST("/pdf/:id/outline/confirm", handlePDFAutoOutlineConfirmPost);
  // Acts on the single page named in the path, whereas schedule, cancel and activity above take
  // only the document's id from it.
  api.POST("/pdf/:id/ocr/pages/:pageNumber", handlePDFOCRPagePost);
  api.POST("/pdf/:id/ocr/pages/:pageNumber/correction", handlePDFOCRPageCorrectionPost);

  // These modules receive the group, so their paths get the /api prefix too. The clipper is handed
  // the router as well, which lets it register paths outside that prefix.
  registerCalendarRoutes(api);
  registerCardRoutes(api);
  registerCardCaptureRoutes(api);
  registerClipperRoutes(*router, api);
  // Installs the fallback for unmatched paths, so it does not hide the routes above. The front end
  // folder is looked up during this call; if none is found, one built later is picked up only by
  // setting up the router again.
  registerFrontendRoutes(*router);
  // The router is on the heap, so its address stays the same when ownership passes to the caller.
  return router;
}

}  // namespace tarnwick::api

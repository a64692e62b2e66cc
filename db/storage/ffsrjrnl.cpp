// The recovery of a folder's journals at its open: its entry points, and its
// plan as the stages of ffsrjint.h in order. The plan's stages are in
// ffsrjsrv.cpp, ffsrjchs.cpp and ffsrjfat.cpp, its carrying out in
// ffsrjcar.cpp.
#include "db/storage/ffsrjrnl.h"

#include "db/storage/ffsrjint.h"

using namespace ffjrnl;

namespace {
// The plan of ffPlanFolderRecovery, in its stages (ffsrjint.h); with
// `heedDecision`, a set-aside decision found is followed, else overruled
// (rule 31 of the commit protocol).
TffFolderRecovery PlanFolderRecovery(TffFileSystem& fs, std::string_view folder,
                                     const TffFolderRecoveryOptions& options, bool heedDecision) {
  TffFolderRecovery r;
  TffFolderWork w{fs, folder, options, r, {}};
  if (!SurveyFolder(w, heedDecision) || !ChooseChain(w) || !JudgeTables(w)) return r;
  r.fates = ffJournalFates(r.plan, r.names.size());
  CountLoss(w);
  BuildDecision(w);
  CheckBeforeWriting(w);
  return r;
}
}  // namespace

TffFolderRecovery ffPlanFolderRecovery(TffFileSystem& fs, std::string_view folder,
                                       const TffFolderRecoveryOptions& options) {
  TffFolderRecovery r = PlanFolderRecovery(fs, folder, options, true);
  // Rule 31 of the commit protocol: the open that decided replayed every
  // journal the folder then let it, and its mark covers them; a replay now
  // follows a journal that was not there, and the break the decision was
  // made at may be healed. The files present decide, the decision's files
  // among them.
  if (!r.decided || !r.report.refused.empty() || r.plan.replay.empty()) return r;
  return PlanFolderRecovery(fs, folder, options, false);
}

TffRecoveryReport ffRecoverFolder(TffFileSystem& fs, std::string_view folder, bool readOnly) {
  TffFolderRecovery r = ffPlanFolderRecovery(fs, folder, {readOnly, {}});
  if (readOnly || !r.report.refused.empty()) return std::move(r.report);
  return ffCarryOutFolderRecovery(fs, r);
}

TffRecoveryReport ffRecoverFolderForOpen(TffFileSystem& fs, std::string_view folder) {
  TffFolderRecovery r = ffPlanFolderRecovery(fs, folder);
  if (!r.report.refused.empty()) return std::move(r.report);
  TffFolderRecoveryHooks hooks;
  hooks.leaveDecision = true;
  return ffCarryOutFolderRecovery(fs, r, hooks);
}

// The commit protocol: how a commit of the table engine reaches the disk
// through its journal, how the folder's checkpoints and marks settle the
// journals, and what recovery may take from them, written as numbered rules
// that keep a folder's tables whole across a crash. The buffer manager
// (ffsrbase.h, ffsrbase.cpp) carries them out; the journal's layout and
// recovery (ffsrjrnl.h), the folder's record of its tables (ffsrfrec.h)
// and the table layer (db/server) rely on them.
//
// Citing. Code cites a rule by its number ("rule 19", "rule 26a": a lettered
// point of a rule): in ffsrbase.h and ffsrbase.cpp a bare number is one of
// these rules; elsewhere "rule N of the commit protocol" names this file. A
// rule keeps its number for good, so a new one takes the next number, and
// each rule is written here alone. When the protocol changes, change the
// rule here first, then the code that cites it.
//
// Terms. A transaction's copies are its private images of blocks; a page's
// committed image is what its file holds. The journal of a commit holds, for
// every block the commit writes, the newest copy (the after image) and, for a
// fail-safe transaction, the committed image before it (the before image;
// none for a block new to the file).
//
// Rules.
//  1. No table block that the committed state counts is written before the
//     commit's journal is complete and flushed (blocks new to their files may
//     go first, rules 9, 16). After a crash either the journal is complete,
//     and replaying its after images finishes the commit, or it is not, and
//     no block the tables count has changed.
//  2. The journal reaches its file in one write and one flush, its state
//     already complete: its records carry checksums, so a journal cut short by
//     a crash during that flush reads back as incomplete (ffsrjrnl.h).
//  3. A journal file the commit makes has its folder entry synced with it: a
//     journal the folder forgets is a torn commit nobody can finish. Once
//     done, a journal file is kept as a spare and reused, under the name it
//     was made with, by later commits of its folder: its entry is on disk
//     already, and recovery reads a journal whatever its name.
//  4. The cache changes only after every table write of the commit has been
//     made (and, without a journal pool, flushed). Until then the committed
//     images are the files' old blocks: what a failed commit writes back.
//  5. A journal is marked done (state 0, unflushed) only once the table
//     files hold everything it does, flushed. One whose mark is lost comes
//     back complete at the next open: a folder with a checkpoint mark (rule
//     19) leaves it out by its number; in one without, its images never
//     overwrite a block of the table (below the used-block count of the
//     header on disk) carrying a newer LSN, unless the tables hold the
//     chain's start (rule 34).
//  6. Every block a commit writes carries the transaction's LSN (what rule 5
//     compares), and the commit writes the header of every file it writes
//     (and of every other file of each table it writes, rule 23) whenever
//     that header's LSN is older than its own, so the header takes it too.
//  7. A commit that fails after rule 1's flush writes the committed images
//     back and flushes, then marks the journal incomplete and flushes that
//     too: its after images are newer than the blocks now on disk and must
//     never be replayed. A commit answers a failure only once its journal
//     can no longer be replayed (rule 11).
//  8. A commit of a folder with a journal pool does not flush its tables: its
//     sealed journal makes it durable, and the folder's checkpoint flushes the
//     tables before it marks the journals done. A checkpoint runs before a
//     commit would exceed ffcMaxSealedJournals sealed journals, before a
//     written file closes or leaves the cache, and when the folder closes;
//     recovery replays every sealed journal of a crash, oldest first.
//  9. Blocks new to their files (beyond the used-block count the committed
//     header gives) may be written and flushed before the journal instead of
//     going through it: until the journal's blocks are written nothing refers
//     to them. A commit does so when such blocks come to ffcFreshFirstBytes
//     or more and to at least half of what it writes.
//     When it dies before its journal is complete, those blocks keep an LSN
//     that no header records and the next run may hand out again: recovery
//     writes journal images over blocks past the used ones whatever their
//     LSN (rule 5).
// 10. Marks of done reach the disk before a file the journals wrote closes:
//     a closed file may be renamed, replaced or removed (a pack swaps in a
//     new file, a restore an older one), and a journal that came back
//     complete after a crash would write its images into whatever file then
//     has the name, where rule 5's LSNs belong to another file. A journal
//     removed while its mark is not on disk has the mark flushed first.
// 11. A journal whose records were all written stays complete on disk until
//     it is marked incomplete, cut or removed, and the next start replays it.
//     So a commit's answer follows its journal, not the step that failed: a
//     journal whose own write failed never reads back complete (rule 2), and
//     that commit fails; after that write, a failure (of the journal's flush,
//     of a table write or flush) fails the commit only when rule 7 has put
//     the old blocks back and the journal has been marked, cut or removed.
//     When that is impossible (a disk that fails everything from some point
//     on) the commit is done: the next start finishes it from its journal,
//     and until then its files are refused (fiNeedsRecovery).
// 12. A full disk must not stop a user from deleting: a commit checks for
//     free room only for what it adds, its new blocks and what its journal
//     file must grow by. A new journal file takes room on the disk for its
//     journal, and for no less than ffcJournalReserveBytes, at once, and a
//     reused one keeps its length (a reader stops at the record marked
//     last), so that the journals of later commits, a delete's among them,
//     need no new room on the disk. When a
//     journal would need a new file and the disk has no room for one, a
//     checkpoint first makes the files of the sealed journals spares.
// 13. A commit of a folder with a journal pool journals only what it changed
//     in a block (a change record, ffsrjrnl.h) when the block's committed
//     image is in a sealed journal of the pool: its full image, or a chain of
//     change records from one. Every other block goes whole, so that the
//     first image of a block after a checkpoint is whole and recovery can
//     rebuild the block from the journals alone, whatever a write cut short
//     left on disk. A fail-safe commit journals whole images and ends the
//     chains of its blocks: its journal may be rolled back instead.
// 14. A commit of a folder with a journal pool writes only the blocks new to
//     their files (they take room on the disk, which the commit must find
//     while it can still fail, rule 12). The blocks its files hold already
//     stay in the cache, marked unwritten: its sealed journal holds them,
//     and the folder's next checkpoint writes each once, however many commits
//     changed it, before it flushes the files (rule 5). An unwritten page is
//     never taken over or freed, so no read meets the older block on disk;
//     a commit that would leave more than a quarter of the cache (or 256 KB,
//     whichever is more) unwritten runs the checkpoint first, and one that
//     alone would writes its blocks itself. When a file leaves the cache
//     after a failed checkpoint, its unwritten blocks are written as a last
//     try; when that fails too, the file is refused until the next start,
//     whose recovery writes them from the journals.
// 15. The journal of an ordinary commit follows the last sealed journal of
//     its folder in that journal's file (ffsrjrnl.h), while the file has room
//     for it without growing: one file takes the journals of many commits,
//     whose flushes then cost no more than those of one file, and marking its
//     first journal done marks them all. A following journal that fails is
//     marked incomplete on its own, and the journals before it stay sealed;
//     when that mark fails, the file leaves the pool complete (rule 11) and
//     the next commit starts a file of its own. A fail-safe journal is never
//     followed: its file is the one a recovery may ask about.
// 16. Commits of a folder that arrive together share one flush of their
//     journals (group commit). A commit of the server that leaves its blocks
//     to the checkpoint (rule 14), and writes before its journal only the
//     blocks new to its files (unflushed: its journal holds them too, and
//     nothing counts them until its blocks are written), installs itself in
//     the cache and lets go of its locks with its journal written but not
//     flushed (pending); it answers done only once a flush that
//     began after its journal was written has returned. One thread flushes
//     for all that wait; a commit alone flushes at once, waiting for no one.
//     Journals follow each other in one file (rule 15), so one flush makes
//     a journal durable with every journal before it. While any is pending:
//     a. they are all in one file: a commit whose journal would go to
//        another, and whatever closes, marks or takes back a journal file
//        of the pool (a checkpoint, a failure), settles them first;
//     b. no table block is written for them: a checkpoint settles them
//        before it writes (rule 1);
//     c. a failed flush takes them back: the first pending journal is
//        marked incomplete (every later one follows it, rule 15) and
//        flushed, and each pending commit answers the error. Others may
//        have read or built on them in the cache, so the table files they
//        wrote are refused until the next start, whose recovery replays
//        the sealed journals before them (let go unmarked, as their blocks
//        in the cache are dropped unwritten). When the mark cannot be made
//        durable, the pending commits answer done (rule 11).
//     A commit that flushes its journal before it returns (a fail-safe
//     one, one that writes blocks, one whose journal makes a new file,
//     rule 3, one outside the server) settles the pending journals with
//     its own, and fails with them.
// 17. The journals of a folder with a pool form one chain (ffsrjrnl.h):
//     each names the journal before it and carries the next number. Only a
//     journal left complete on disk moves the chain on; one taken back
//     (rules 7, 16c) gives its place to the next. A checkpoint that marks
//     every journal done starts the chain again (rule 20), and until then
//     no block a chained image holds changes its LSN (an LSN rebase leaves
//     them), so recovery replays the chain in order and stops where it
//     breaks.
// 18. Each commit of a folder stamps its blocks with an LSN above the one
//     of the folder's commit before it: transactions of several users start
//     in one order and commit in another, and rules 5 and 13, and recovery's
//     oldest journals first, take the larger LSN for the newer image. A
//     transaction keeps the LSN it drew at its start when that is above the
//     last commit's, else it draws another as it commits, under the padlock
//     that lets one commit run at a time. With LSNs from the start only, a
//     transaction that started first and committed last lost its blocks to
//     the older images of one that started after it.
// 19. LSNs are 32 bits and start again from small numbers after 2^32 - 1
//     (Rebase), and a block keeps its LSN on disk for as long as nothing
//     writes it: serial-number order misreads a block 2^31 LSNs or more
//     older than a journal, and after a rebase every block written before
//     it. So recovery does not compare LSNs on disk to tell a journal whose
//     mark of done a power loss took back (rule 5): the folder's
//     FFSTRAN.CFG holds a checkpoint mark (ffsrjrnl.h), the number of the
//     newest journal of the chain that the tables hold, flushed, and
//     recovery leaves out every journal at or below it. The order:
//     a. a checkpoint writes the mark after the tables' flush and flushes
//        it before any mark of done is written, so no journal reads as
//        done, by its state or by the mark, before the tables hold it;
//     b. a folder's chain numbers from above the mark, and its manager
//        writes the mark as the folder opens, recovery done: the first
//        journal after any mark starts the chain (rule 17);
//     c. recovery writes the mark once the journals it replayed are
//        flushed into the tables, before it removes or sets aside a file:
//        removals in any order, cut by a crash, would leave the chain's
//        start with holes after it, which a later recovery replays over
//        the newer tables;
//     d. past the mark no table block is newer than the chain's journals
//        (rule 1; a checkpoint writes the mark before the chain starts
//        again), so recovery replays them in commit order without looking
//        at LSNs on disk;
//     e. a journal left complete on disk whose blocks the tables may
//        never get from the cache (rules 11, 14, 16c, a failed
//        checkpoint) withdraws the mark: the next checkpoint makes it
//        invalid for good, and recovery compares LSNs as before marks.
//     f. a folder whose configuration file takes no mark (it cannot be
//        opened for writing, or a write failed) may keep a valid mark from
//        before: its checkpoints flush their marks of done at once, so that
//        no journal past that mark comes back older than the tables.
//     g. each mark has an id of its own and names the one before it, and
//        a chain's journals carry the id of the mark in force when it
//        started: a mark leaves out only journals of the chain it closed
//        (ffsrjrnl.h). So a checkpoint makes the marks of done of earlier
//        chains durable before it writes its mark, and a folder's open
//        writes a mark with a new id: a copy of the folder, another
//        folder's mark or one from a later backup then fits no journal,
//        and recovery compares LSNs instead of leaving journals out.
//     h. the mark a recovery writes (c) names the chain it replayed alone,
//        so a journal the folder's mark covered (of the chain that mark
//        closed) fits it no more: the recovery removes the files of such
//        journals, nothing replayed from them, with their second names,
//        and syncs the folder before it writes its mark. Each removal cut
//        short leaves the old mark in force, which covers what is left;
//        removed after the mark, as the files replayed are, one a kill or
//        a power cut left made the next open take the mark for another
//        moment's: the chain the tables hold counted lost, and FFSTRAN.CFG
//        refused as behind its tables. So too where the folder's mark
//        fits not every journal (the tables' LSNs decide the replay): a
//        file whose journals are all of the chain that mark closed, at or
//        below its number, goes first; left after the new mark, the next
//        open counted their commits, which the tables hold, lost. A file
//        that holds other journals stays until after the mark: gone
//        first, it could leave a mark it proved wrong fitting what is
//        left. Journals all numbered before the
//        chain a mark started (its chain start, rule 27) were written
//        before that mark: put back, they tell nothing of the moment of
//        FFSTRAN.CFG (R2 of ffsrfrec.h).
//     A folder without a valid mark (written before marks) is recovered
//     by its LSNs, as it always was, and has a mark from its next open on.
// 20. A checkpoint starts the chain again only when no journal the next
//     start must replay waits on disk (the mark withdrawn, rule 19e): such
//     a journal is in the chain, and recovery replays the chain from its
//     newest start. Until the folder closes its checkpoints flush the
//     tables but mark no journal done, and its tables are not replaced.
// 21. The LSN counter a start reads is in the LSNs' current round: it is
//     saved, flushed, at each rebase and as the folder closes, and a start
//     goes past every LSN on disk and in the journals that lies above it by
//     less than 2^31. So after a rebase and a kill the counter is not the
//     one from before the rebase, and a block no commit wrote since the
//     rebase does not take it back there.
// 22. A table file's header LSN on disk says which state of the file it
//     holds: it changes only when a header a journal holds is written (by
//     a checkpoint, or by a commit that writes its own blocks), and a
//     commit writes the header of each file it writes (rule 6). Each
//     commit's header image names the LSN of the committed header it
//     replaced, which is the one on disk for the first commit of a chain
//     to write the file (the checkpoint that started the chain wrote every
//     block). So a chain
//     names the state of each file it continues, and recovery writes none
//     that holds another (ffFindTableMisfits): a file restored from a
//     backup, or one a later chain wrote, would take images made for
//     another state of it, and an older one would keep only the blocks
//     the chain happens to hold. A state the chain wrote itself (a
//     checkpoint of it cut short) fits only with the id the chain's header
//     image stamped. And every block the chain added to a file without an
//     image of it (rule 9) must be on disk as the commit of the chain that
//     added it wrote it: a start that ran while the chain was out of the
//     folder cut the file back to the blocks its header counts, and the
//     chain put back would count blocks that are not there; a later save,
//     even one that failed or was killed, stamped what it wrote there with
//     an LSN of its own (rule 27). (Starts keep those blocks: while a
//     chain set aside is in the folder, and in any file where a block
//     past the used ones is newer than the file's header, since such a
//     block's chain may be away without a trace in the folder, moved out
//     before any start or removed here as damaged while an intact copy
//     waits elsewhere; ffTrimTableFiles. They cut no file at all while a
//     table of the folder is to be refused at its own open (R3 of
//     ffsrfrec.h): that refusal comes after the start, and a refused open
//     changes no table file.) Before it writes
//     anything, recovery tries every file it would write, rename or remove,
//     so that a refused open changes nothing.
// 23. Every file of a table says which state of the table it holds: a
//     commit that writes any file of a table (data, index, BLOB) writes the
//     header of each (fiTableFiles), and every header it writes carries its
//     LSN and one id it draws at random, beside the id of the header it
//     replaced (ffHeaderState). A table's files that disagree come from
//     different moments or copies (one restored without the others): its
//     open refuses them (ffcErrTableFilesDiffer). A chain's first header
//     image names the id of the state it continues, so a table of a twin
//     folder (a copy that went on by itself to the same LSN) is never taken
//     for this folder's (ffFindTableMisfits). A whole copy of a folder is the
//     same folder until either copy commits. Headers without a valid stamp
//     (earlier builds) say nothing and are taken as before.
//     Across tables: a commit that writes two or more tables of a folder
//     names the others in the data file header of each (after the stamp,
//     bound to it by a check word; ffSetHeaderCommitTables), and a commit
//     of one table clears its list; a list that does not fit the header
//     record says it is incomplete and names none. A table's open, while no
//     journal of the folder waits for recovery (whose replay would bring
//     the others forward), reads each named table's header, from the cache
//     when that table is open, else from its file without caching it, and
//     refuses (ffcErrTablesOfCommitDiffer) one whose LSN is before the
//     commit's, as serial numbers, or is the commit's with another id: a
//     table restored or copied from before that commit, or a twin's. A
//     named table that is missing, unstamped or later passes; one open in
//     the engine in the state of that very commit ends the check, as its
//     own open (or the commit) saw the same list. The older table names
//     only later tables: a read-write open of the folder reads every data
//     header for its LSN counter anyway (ScanLSNs) and notes each table
//     such a list names that is behind (LaterTablesOf), whose open looks at
//     the newer header again and is refused too. The list names the last
//     commit's tables only, so each data file header also keeps, for every
//     table a commit ever wrote together with it, the LSN of the newest
//     such commit (ffHeaderJointCommits), carried from header to header,
//     also into the first header of a table file written in place of the
//     table's (a pack's or a restructure's copy, swapped in later; a table
//     built anew under its name, as an empty without a cursor does:
//     fiCarriedJointCommits), whose own LSN and last commit's list are
//     those of its own commits, later than every entry it carries (a
//     reindex, an empty inside a transaction write through commits; a
//     rename rewrites no header):
//     a table behind that LSN was put back from before a commit that wrote
//     it, and is refused the same way, also when FFSTRAN.CFG came back
//     with it (its record then agrees with the table); a table whose LSN
//     went back through a rebase (not of one round, rule 24) is not
//     compared so. What this cannot tell: in
//     a folder opened read-only, the older table opened first is served
//     until a newer one of its commit opens; a twin's or a
//     backup's table whose LSN is past the commit's; a table renamed since
//     to a name a list holds, older than that commit, is refused as behind.
// 24. A file's header is written after every other block of it, by a
//     commit and by a checkpoint, and blocks on disk are never newer than
//     the header the cache holds (rules 1, 4, 9, 14; blocks past the used
//     ones are never read; a commit that writes a file writes its header
//     too whenever the header's LSN is older than its own, rule 6). So a
//     reader that reads a file from its start while it is written (a copy
//     by tar, cp or rsync) gets a header no newer than the blocks it reads
//     after it, and each block a later
//     commit wrote carries an LSN past that header's: such a block is
//     refused as it is read (ffcErrBlockAfterHeader, CheckNotAfterHeader),
//     never handed out as part of the header's state. A checkpoint a crash
//     cut short leaves such blocks too, which the replay of its journals
//     writes over; a recovery that leaves some of them unreplayed (a break,
//     another user's file) refuses a file holding one that no replayed
//     journal writes, before it writes anything (TablesTornPastTheReplay):
//     such a block is one an unreplayed journal writes, so only those
//     blocks are read where every journal past the break is in the folder
//     to say which; every block the headers count where one is missing,
//     cannot be read, or cannot be walked whole. (A block read at the
//     moment it is written can hold the start of its old image, LSN
//     included, and the rest of its new one: nothing in the block tells, so
//     such a copy is beyond this rule.) LSNs compare as plain
//     numbers here, and only in a file whose header says all its blocks are
//     of the counter's current round (built by this build, its header's LSN
//     never gone back since): after a rebase a block no commit rewrote keeps
//     an LSN of the round before, which tells nothing of its age. A file
//     whose header does not say so (an earlier build's) is read whole once
//     as its table opens, after its folder's recovery, one file of the table
//     at a time (LearnRound): with no block above its header it is checked
//     from then on, and the next commit that writes its header says so; with
//     one (a rebase's leftover, or a copy torn already) it is taken as
//     before, and not read whole again while the engine runs.
// 25. A commit writes nothing, and answers an error naming the file, when
//     a file it would write is no longer the one its name leads to (renamed
//     aside, replaced, removed, or a link put in its place since it was
//     opened): its blocks would reach a file nobody opens by that name
//     again, and the next start recovers whatever then has the name, so the
//     save would be acknowledged and lost. One look-up of the name per file
//     a commit writes; the transaction keeps its copies for the rollback.
// 26. A read-only user's transaction reads one committed state: the one
//     as of its first read, its snapshot (BeginSnapshot), numbered by the
//     commits installed by then. A commit installs all its images under
//     the padlock and takes the next number as it does, so a snapshot lies
//     between two commits, never inside one. A commit that replaces a
//     committed image that a live snapshot reads (one numbered at or after
//     the commit that installed it) keeps that image on its page, with the
//     numbers of both commits, instead of freeing it; a snapshot reads the
//     image whose span holds its number, the committed one when that was
//     installed before it. The writer moves a pointer and waits for no
//     reader; the reader never meets part of a commit. Every snapshot read
//     is answered with its own state or refused, so:
//     a. a page with kept images is never taken over or freed, and one
//        without them that is read from the file again holds no state a
//        live snapshot needs older: every commit goes through the cache
//        (rule 4), so the commit that replaced what such a snapshot reads
//        kept it on the page (or refused it the file, b);
//     b. the kept images are bounded (maxKeptBytes_): a commit that would
//        pass the bound keeps none for the file and raises the file's floor
//        (fiSnapshotFloor) to its own number, freeing the file's kept
//        images; a snapshot below a file's floor is refused every read of
//        it (ffcErrSnapshotLost), and its user starts the transaction
//        again;
//     c. a file that leaves the cache (RemoveFile) takes its kept images
//        along: when a live snapshot did not see its last commit, the file
//        is brought back with that commit as its floor (leftAt_);
//     d. kept images go once no live snapshot lies in their span
//        (EndSnapshot, a floor), and fiImageGen moves when they do or when
//        a commit keeps one, so a holder of an image fetches it again;
//     e. a file put under a table file's name without a commit (a table
//        renamed, or a rebuild's copy swapped in) holds a state no live
//        snapshot saw there: once it is in place the change takes a number
//        as a commit does, and the name is brought back with that number
//        as its floor (leftAt_), so every snapshot taken before it is
//        refused the file (NoteFilesReplaced).
//     Transactions that write (and reads outside transactions) read the
//     committed images as before; their locks keep their state one.
// 27. No LSN and no journal number is given twice in a folder's history: a
//     journal the folder has seen (replayed, set aside, moved out by hand)
//     or a save that failed or was killed may have stamped one on blocks
//     its commit added without images (rule 9), and a later save that
//     stamped it again would pass for that commit where rule 22 compares
//     them. So FFSTRAN.CFG holds a reserve (ffsrjrnl.h): the LSN and the
//     journal number below which everything handed out lies, flushed before
//     any commit stamps one past it. The folder's open writes it with its
//     mark (rule 19b), a step past its counter and its chain, and a
//     commit that would reach it writes the next one (each step twice the
//     last, up to ffcReserveStep), flushed, before it
//     writes anything; the next open starts past it, whatever journals it
//     sees. The reserve is bound to the counter's rebase time: a rebase
//     (rule 21) starts a round in which it says nothing, and the first
//     commit after it writes a new one. An older build clears it (its
//     record's padding) or leaves it: the counter then goes on from what
//     that build saved, as it always did, and a reserve left behind the
//     mark such a build wrote since (every mark of this build goes with
//     its chain start, bound to its id) says nothing: its journals went
//     on past it. Without a reserve (FFSTRAN.CFG
//     moved out, or another user's) the open goes past the LSNs of the
//     blocks past each table file's used ones (ffTrimTableFiles), where
//     such commits left what they added without images, and past the
//     highest LSN and journal number a pending set-aside decision carries
//     for the files it moves unread (rule 28).
//     So a journal of the folder numbered past the reserve of FFSTRAN.CFG
//     was given its number under a later FFSTRAN.CFG: this one was put back
//     from a backup or another copy (with tables of its moment, which agree
//     with its record), and the open is refused before it writes anything,
//     naming FFSTRAN.CFG (CheckTransConfigNotBehindJournals). Journals of a
//     chain no mark was written for (rule 19f) carry an id no mark's id can
//     be (ffNewUnmarkedChainId) and are left out: they went on past the
//     reserve of the very file the open found.
// 28. An open that sets files aside (past a break, another user's) records
//     its decision first: which files go under which names and the commits
//     the folder loses with them, in FFSTRAN.CFG after the record of its
//     tables (ffsrjrnl.h), written whole and flushed (rule 29) before the
//     first of them moves, and after its replay and its mark: a decision
//     recorded before them had the next open move unread a file this one
//     was to replay from (the file of its last journal replayed, where one
//     past it there is damaged), the journals there neither replayed nor
//     counted and the tables left as a kill in the replay cut them. (An
//     open that overrules an old decision replaces it before its replay,
//     rule 31, with its own without the files it replays from.) The next
//     open that finds it (a kill stopped the first among its renames,
//     deletes or syncs) moves what is
//     left as decided, reading those files no further than their first
//     bytes, and reports the same loss with its own. Without it the files
//     moved before a kill held commits no later open counts, and the loss
//     went untold. Where FFSTRAN.CFG can hold no decision (missing, or another
//     user's; one that cannot be read refuses the open, rule 29), the files move
//     unrecorded, and every open that finds the file so counts each file
//     set aside in the folder from its own record headers, each commit
//     once beside the chain's, until the folder's open makes the file, the
//     decision in it (below): a loss told again rather than never. Such an
//     open holds no mark it trusts, which alone says where the chain began:
//     the mark of FFSTRAN.CFG another user may have written, or of one an
//     open set aside for that (FFSTRAN.CFG.foreign), whose id the chain's
//     journals carry, is read for that number only, and the numbers before
//     the oldest journal present or set aside (a first file moved out) are
//     counted with them, unless the chain is replayed or held, or the
//     tables hold the images that journal's header change records were
//     made from (an open replayed the start, and a kill after the removal
//     of its files left the rest): a loss told too large at worst, never
//     one untold. Where it
//     can, but the write fails, the open is refused before any file moves.
//     The decision stays, its files moved, until its loss has been told:
//     the folder's open carries it in its mark (rule 19b: past the record
//     it writes, in the same write), and the first write of the file after
//     the open has answered its caller clears it (by the folder's first
//     save, a checkpoint's mark, a table accepted, or the close); the
//     server's start-up check clears it once it has asked about the loss.
//     So a kill at any point before the answer, the mark's flush among
//     them, leaves the loss to the next open, which tells it again, its
//     files already aside; one that sets files aside too adds them and its
//     own loss to the same decision, written whole, so each commit counts
//     once. Cleared with the open's own mark, a kill between that mark and
//     the answer left the loss told to nobody; kept past the answer, every
//     later open would tell it again. A kill after the answer and before
//     that first write tells it twice: again rather than never.
//     The decision names each file by its name, its size and a checksum of
//     its first bytes (a journal's first header, whose number and LSN no
//     later journal takes: rule 27), and a file under that name that differs
//     in any is not it and is read as any journal: transaction ids, which
//     name journals, start again with every run, and a decision that
//     outlived its open (the write that clears it failed, or a kill came
//     first) took a later run's
//     live journal of that name and size aside unread. It also carries the
//     highest LSN and journal number the open found, and the next open,
//     which reads the decided files no further, takes both into its counter
//     and its chain (rule 27): without a reserve, a kill before the mark
//     lent the LSNs those files held again.
// 29. FFSTRAN.CFG is never written in place: every write of it (the
//     counter, the open's and each checkpoint's mark, the reserve, the
//     record of the tables, a set-aside decision and its clearing) makes a
//     whole new content, written to a file of its own, flushed, renamed over
//     it, the folder synced, by its one writer (ffsrctrl.h). So a kill or a
//     power cut at any file operation leaves the old file or the new one,
//     each whole, with its reserve (rule 27), mark (rule 19), record and
//     decision (rule 28); the decision, which lies past the record, moves
//     with the record in the same write. The clean close's write (the
//     counter, the reserve brought down, the record of the tables, a
//     decision cleared: one file) is flushed before its rename but does
//     not sync the folder: nothing after it relies on it, and a power cut
//     that takes its rename back leaves the file a kill before the close
//     leaves, which every open takes (rules 21, 27, 28). Every other write
//     syncs it before anything that relies on it: a commit stamping past
//     the reserve, a mark of done, a file moved as decided. Written in place, a write torn in
//     the record left one that does not check out, past which no later open
//     found the decision, and a decision cleared by zeroing its head in
//     place could be torn the same way.
//     It is read by its one reader (ffsrctrl.h), which answers the file's
//     content, none (no file; or another user's, set aside as such), or
//     unreadable: a read error, a file shorter than its counter, or a record
//     or a decision that begins but does not check out. No write of this
//     build leaves a file cut or torn, so such a file is damage (a disk's,
//     or a person's); taken as none, it served a table put back from a
//     backup as the folder's (no record refused it, and the next mark
//     recorded it for good) and told nobody the loss a killed open decided
//     (no decision). So an unreadable FFSTRAN.CFG refuses the open, and the
//     server's start-up check, with words, before anything is written; a
//     person puts back the folder's own file, or moves it out, and an open
//     without it counts every file set aside in the folder (rule 28): a loss
//     told again rather than never. What no reader can tell: a file cut at
//     the end of a region (its counter, its marks, its record) reads as one
//     an older build left so; and bytes past the decision, which older
//     builds left in place, are not read.
//     An open that takes the file's counter as stale makes it so, keeping
//     the mark, chain start, record and reserve (bound to the new counter's
//     rebase time); a file cut to nothing, or to its counter, lent an LSN
//     and a journal number already stamped on a moved-out commit.
// 30. A recovery removes the files of the journals it replayed in commit
//     order, oldest first, once they are in the tables, flushed. Where no
//     mark covers them (FFSTRAN.CFG missing, or another user's and set
//     aside: rule 19 has no file to write to), a kill among those removals
//     leaves the end of the replayed chain without its start, which the
//     next open cannot follow: counted lost, commits the tables hold were
//     told lost. So that open asks the tables: when every block the chain
//     left (followed from its oldest journal present) writes carries, on
//     disk, the LSN of the chain's newest image of it, and each header the
//     id that image stamps (rule 23), the tables hold those journals: they
//     are not lost, and their files go as replayed ones do. A chain whose
//     start is missing unreplayed (moved out) holds blocks the tables lack,
//     and is counted lost as before; so is any chain of which a block was
//     written since, or cannot be read: a loss told too large, never one
//     untold. Removed in another order, the newest image of a block could
//     go with a later file first, and the chain left would be counted lost
//     though the tables hold it; a power loss may keep any of the removals
//     (the folder is synced once, after the last), with the same outcome.
//     Journals at a chain's head that the tables hold already (an older
//     build set their file aside with the chain, put back since), and a
//     chain held whole, go in the same order, before the journals replayed
//     after them: removed last, such a head was left by a kill with holes
//     after it, and the next open told the whole chain lost.
// 31. A set-aside decision (rule 28) is checked against the files present
//     before it is followed: the open that made it replayed every journal
//     the folder then let it and wrote its mark before it recorded it
//     (rule 28), so a next open whose plan, the decided files left out,
//     still replays a journal finds one that was not there then (the
//     missing file put back), or the replay of an open that overruled a
//     decision, killed before its mark. Either way the files
//     present decide, the decided ones still under their names read as any
//     journal: a break healed since is replayed, not set aside on the old
//     word. The files the decision moved before the kill are counted from
//     their own record headers beside the chain, each commit once (one
//     gone since, or unreadable, tells nothing: the decision's own count is
//     added for it, a loss told in part twice rather than short), and the
//     open's own decision (or none, when it loses nothing) replaces the old
//     one before anything is written, without the files it replays from
//     (recorded whole after its mark, rule 28): kept, a kill after this
//     open's first replay would leave it to move the files that open
//     replayed. Followed
//     as found, a kill at the first move left thirteen files aside unread
//     and their loss told while every journal of the chain waited.
//     The folder's open marks the decision it carries in its mark (rule 28)
//     as moved: that write comes after the recovery's moves and the
//     folder's sync, so every file of it lies aside then. A file of a moved
//     decision found under its own name again was put back by a person, not
//     left by a kill, and the files present decide as above; a recovery
//     that adds files to the decision records it unmoved before it moves
//     them. Followed, such a put-back file (the session after the open that
//     decided killed before its first write) was set aside again and its
//     commits told lost, though no save had written over them.
// 32. A chain names the state of every table file it writes by its first
//     image of the file's header (rule 22), and every commit journals the
//     header of each file it writes (rule 6): a chain that writes a file's
//     blocks with no image of its header names no state of it. No judgement
//     that rests on the tables' word takes such a chain for this folder's:
//     not as exact (a chain resumed after saves that started chains of
//     their own, an older chain beside a newer one), nor as held (rule 30).
//     It stays past its break, counted. (A chain that follows a fitting
//     mark is replayed on the mark's word, rule 19d.) Told from record
//     headers alone, which keep each file's first record of its header
//     block beside its first record: a walk that kept the first record
//     alone took genuine chains for silent; one silent from its first
//     journal is set aside unread past its headers, whatever its size,
//     where reading it whole cost a put-back 560 MiB journal's open 7 s
//     and 1.2 GB. Taken as exact because no table it writes
//     said otherwise, such a journal, put back after the open that set it
//     aside had closed, was replayed with no loss told and left the table
//     unreadable.
// 33. A replay that was started is finished by the next open. A recovery
//     writes a chain's images journal by journal, each file's header after
//     its other blocks (rule 24), and a kill part way leaves the tables
//     holding part of the chain: a file past its header's state, or with a
//     header the chain's own commit stamped. Where the chain's own word
//     decides whether it is replayed (a chain put back, followed without
//     its start or a fitting mark, rules 31, 32), such tables are not
//     "moved on past the chain": a file in a state whose id only one of
//     the chain's header images stamped (drawn at random, rule 23), every
//     other in the state the chain continues or in such a state of its
//     own, holds this chain part way, and the open replays it again
//     whole, which brings every file to the chain's last state. Judged by
//     the start state alone, the next open set the chain aside as
//     overtaken and served the file whose blocks the killed replay had
//     written past its header.
// 34. A replay over tables that hold exactly the state its chain continues,
//     or that chain part way (rule 33), writes every image of the chain
//     whatever LSN the block on disk carries, as past a fitting mark (rule
//     19d): their headers say, by LSN and id (rule 23), that no block they
//     count is newer than the chain (rule 24). A block past what they
//     count may be: a save that ran while the chain was out of the folder
//     wrote its new blocks before its journal (rule 9) and died, with an
//     LSN past all of the chain's (rule 27). The chain's image of such a
//     block puts it right; but once an earlier journal's header, replayed
//     first, counts the block, rule 5's comparison took the dead save's
//     LSN for a newer commit's and kept its bytes, and the table was served
//     with a block past its header. Rule 5 still decides for a chain whose
//     tables are not known to hold its start: a lost mark of done may have
//     left them past it. And a chain whose header images are change
//     records (rule 13: the whole image went with a journal a recovery
//     removed) stamps the id those records hold: known so, a file its
//     replay cut short in such a state is told from another history's
//     (rule 33).
#pragma once

/*
 * Tests the message boxes, input box, open and save dialogs, folder chooser and print dialog by
 * driving them without a screen. Each test hands Script a list of steps and then makes the
 * blocking call. The steps run in order while the dialog is modal. Each step finds the open form
 * with ModalForm, reads it into locals captured by reference, and sends keys or clicks that move
 * to the next state or close the dialog. The assertions run after the call returns. DialogsTest
 * gives each test its own folder, removed at teardown, plus helpers to make files, type, click and
 * save pictures.
 */
#include "platform/gui/dialogs.h"

#include <stdlib.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <memory>

#include "platform/gui/printers.h"
#include "platform/rtl/files.h"
#include "tests/platform/gui/classlibtest.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_root.h"

namespace {

// Fixture on ClassLibTest that adds a per-test folder and small helpers for driving modal forms.
class DialogsTest : public ClassLibTest {
 protected:
  void SetUp() override {
    ClassLibTest::SetUp();
    // Made after the base setup so the screen exists first. dir_ is the root for Touch, MakeDir
    // and every InitialDir below.
    dir_ = MakeTestFolder("quorvel-dialogs-");
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing during teardown. The folder
    // goes before the base teardown runs.
    std::filesystem::remove_all(dir_, ec);
    ClassLibTest::TearDown();
  }

  // The temporary stream closes at the end of the statement, so the one-byte file is on disk
  // before a dialog lists it. A name such as "sounds/bell.wav" needs its folder made first.
  void Touch(const std::string& name) { std::ofstream(dir_ + "/" + name) << "x"; }
  // create_directories makes every level, so "sounds/old" yields both sounds and sounds/old.
  void MakeDir(const std::string& name) { std::filesystem::create_directories(dir_ + "/" + name); }

  // The modal form of type T on the screen (the innermost one), or nullptr.
  template <class T>
  static T* ModalForm() {
    // Later matches overwrite earlier ones, so the last modal T in Screen's list is returned.
    // Stays nullptr when none is modal.
    T* found = nullptr;
    for (Integer i = 0; i < Screen->FormCount(); ++i)
      if (auto* f = dynamic_cast<T*>(Screen->Forms(i)); f && f->Modal()) found = f;
    return found;
  }

  // Types letters, digits and '.' as the keyboard would.
  static void Type(const std::string& text) {
    for (char c : text) {
      // A letter sends its upper-case key code with the character as typed: 'd' gives key 'D' and
      // character 'd'. Digits are their own key codes.
      Word vk = c == '.' ? VK_OEM_PERIOD : static_cast<Word>(std::toupper(static_cast<unsigned char>(c)));
      HeadlessKeyPress(vk, static_cast<Byte>(c));
    }
  }

  static void ClickControl(TControl* control) {
    TForm* form = GetParentForm(control);
    // Takes the control's centre in its own coordinates, goes to screen and then to form
    // coordinates, because HeadlessClick takes the form's handle. A 75x23 button is clicked at its
    // (37,11).
    POINT p = form->ScreenToClient(control->ClientToScreen(POINT{control->Width() / 2, control->Height() / 2}));
    HeadlessClick(form->Handle(), p);
  }

  // A picture of the form in the test artefact folder, to be looked at;
  // a folder that cannot be written is no failure.
  static void SavePicture(TForm* form, const std::string& name) {
    std::error_code ec;
    std::filesystem::create_directories("artefacts", ec);
    // No folder means no picture, and the test goes on.
    if (ec) return;
    TBitmap picture;
    picture.SetSize(form->Width(), form->Height());
    // The bitmap is sized to the whole form, so painting at 0,0 captures the frame as well as the
    // client area.
    form->PaintTo(picture.Canvas(), 0, 0);
    try {
      picture.SaveToPng("artefacts/" + name);
    } catch (const Exception&) {
    }
  }

  // Copies list items into a vector so they compare directly against Strings literals.
  static std::vector<std::string> ItemsOf(TStrings* items) {
    std::vector<std::string> out;
    for (Integer i = 0; i < items->Count(); ++i) out.push_back(items->Strings(i));
    return out;
  }

  std::string dir_;
};

using Strings = std::vector<std::string>;

// ---- message dialogs ----------------------------------------------------------------------

struct TKey {
  // Virtual key code. ch is the character it types, 0 for keys such as Enter that type none.
  Word vk;
  Byte ch;
};

TEST_F(DialogsTest, MessageDlgAnswersEnterEscapeTabAndAccelerators) {
  struct Case {
    const char* name;
    TMsgDlgButtons buttons;
    std::vector<TKey> keys;
    TModalResult expected;
  };
  // These keys type no character, so ch is 0.
  const TKey enter{VK_RETURN, 0}, escape{VK_ESCAPE, 0}, tab{VK_TAB, 0};
  // Escape answers Cancel, else No, else a lone OK. With Yes and All there is no button for
  // Escape, so only the following Enter answers, taking the default Yes. Tab moves focus from Yes
  // to No before Enter.
  const Case cases[] = {
      {"enter takes yes", mbYesNoCancel, {enter}, mrYes},
      {"escape takes cancel", mbYesNoCancel, {escape}, mrCancel},
      {"escape takes no without cancel", {mbYes, mbNo}, {escape}, mrNo},
      {"escape on a lone OK", {mbOK}, {escape}, mrOk},
      {"enter prefers OK", mbOKCancel, {enter}, mrOk},
      {"tab then enter clicks the focused button", mbYesNoCancel, {tab, enter}, mrNo},
      {"accelerator letter", mbYesNoCancel, {TKey{'N', 'n'}}, mrNo},
      {"escape does nothing without a button for it", {mbYes, mbAll}, {escape, enter}, mrYes},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string caption;
    std::vector<std::function<void()>> steps;
    // Runs first, while the box is modal, to read its caption. mtConfirmation gives "Confirm".
    steps.push_back([&] {
      if (TMessageForm* f = ModalForm<TMessageForm>()) caption = f->Caption();
    });
    // k is copied into each lambda because the steps run later, inside MessageDlg.
    for (TKey k : c.keys) steps.push_back([k] { HeadlessKeyPress(k.vk, k.ch); });
    // Must precede MessageDlg, which blocks until a step closes the box.
    Script(steps);
    EXPECT_EQ(MessageDlg("Save the page?", mtConfirmation, c.buttons, 0), c.expected);
    EXPECT_EQ(caption, "Confirm");
  }
}

TEST_F(DialogsTest, MessageBoxFlagsChooseButtonsDefaultAndAnswer) {
  struct Case {
    UINT flags;
    Word key;
    Integer expected;
  };
  const Case cases[] = {
      {MB_YESNOCANCEL | MB_ICONQUESTION, VK_RETURN, IDYES},
      {MB_YESNOCANCEL, VK_ESCAPE, IDCANCEL},
      {MB_YESNO | MB_DEFBUTTON2, VK_RETURN, IDNO},
      {MB_YESNO | MB_ICONERROR, VK_ESCAPE, IDNO},
      {MB_OKCANCEL | MB_ICONWARNING, VK_ESCAPE, IDCANCEL},
      {MB_OK | MB_ICONINFORMATION, VK_RETURN, IDOK},
      {MB_ABORTRETRYIGNORE | MB_DEFBUTTON3, VK_RETURN, IDIGNORE},
      {MB_RETRYCANCEL, VK_RETURN, IDRETRY},
  };
  // Four of the eight cases carry an MB_ICON flag (question, error, warning, information), which
  // gives the expected difference of 4.
  Integer beeps = backend_->Beeps();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags);
    // The key is copied in because c is gone by the time the step runs.
    Script({[k = c.key] { HeadlessKeyPress(k); }});
    EXPECT_EQ(MessageBox("The connection to the server has been lost. Reconnect?", "Quorvel",
                         c.flags),
              c.expected);
  }
  // A box with an icon sounds its alarm; the others are silent.
  EXPECT_EQ(backend_->Beeps() - beeps, 4);

  // The window's own close answers as Escape does.
  Script({[] { PostMessage(ModalForm<TMessageForm>()->Handle(), WM_CLOSE, 0, 0); }});
  // With Yes and No only, a close message answers IDNO, as Escape does in the fourth case.
  EXPECT_EQ(MessageBox("Retry?", "Quorvel", MB_YESNO), IDNO);
}

TEST_F(DialogsTest, MessageBoxButtonsAnswerTheMouse) {
  // Index 1 of Buttons() is No for MB_YESNOCANCEL, matching the IDNO answer.
  Script({[] { ClickControl(ModalForm<TMessageForm>()->Buttons()[1]); }});
  EXPECT_EQ(MessageBox("Please confirm", "Quorvel", MB_YESNOCANCEL), IDNO);
  // Button looks up a button by its kind rather than its position.
  Script({[] { ClickControl(ModalForm<TMessageForm>()->Button(mbCancel)); }});
  EXPECT_EQ(MessageDlg("Please confirm", mtWarning, mbYesNoCancel, 0), mrCancel);
}

TEST_F(DialogsTest, ApplicationMessageBoxUsesTheMessageForm) {
  // Nothing here installs the box by hand: starting the application does.
  struct Case {
    UINT flags;
    Word key;
    Integer expected;
    TMsgDlgType type;
  };
  const Case cases[] = {
      {MB_YESNO | MB_ICONQUESTION, VK_RETURN, IDYES, mtConfirmation},
      {MB_YESNO | MB_ICONQUESTION, VK_ESCAPE, IDNO, mtConfirmation},
      {MB_YESNOCANCEL | MB_ICONWARNING, VK_ESCAPE, IDCANCEL, mtWarning},
      {MB_OK | MB_ICONINFORMATION, VK_RETURN, IDOK, mtInformation},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags);
    // mtCustom is never expected, so a step that found no form shows up as a mismatch.
    TMsgDlgType shown = mtCustom;
    Script({[&] {
              if (TMessageForm* f = ModalForm<TMessageForm>()) shown = f->DlgType();
            },
            [k = c.key] { HeadlessKeyPress(k); }});
    EXPECT_EQ(Application->MessageBox("Delete the entry?", "Quorvel", c.flags), c.expected);
    EXPECT_EQ(shown, c.type);
  }
}

TEST_F(DialogsTest, DefaultExceptionHandlerShowsTheMessageForm) {
  Application->SetTitle("Quorvel");
  TForm* f = ShownForm();
  auto* box = Make<TTestBox>(f, RECT{10, 10, 50, 50});
  // The exception leaves the click handler and reaches the application's default handler, which
  // shows it as an error box.
  box->OnClick = [](TObject*) { throw EInOutError("Disk is full", 112); };
  std::string text, caption;
  TMsgDlgType type = mtCustom;
  // (20,20) lies inside the box's rectangle 10..50. The second step reads the error form, then
  // closes it with Enter.
  Script({[&] { HeadlessClick(f->Handle(), POINT{20, 20}); },
          [&] {
            if (TMessageForm* m = ModalForm<TMessageForm>()) {
              text = m->Message()->Caption();
              caption = m->Caption();
              type = m->DlgType();
            }
            HeadlessKeyPress(VK_RETURN);
          }});
  // No blocking call starts the script here, so the loop is pumped by hand until the second step
  // has filled text, at most ten messages.
  for (int i = 0; i < 10 && text.empty(); ++i) Application->HandleMessage();
  // The handler appends a full stop: "Disk is full" becomes "Disk is full.".
  EXPECT_EQ(text, "Disk is full.");
  EXPECT_EQ(caption, "Quorvel");
  EXPECT_EQ(type, mtError);
  // Lets the closed form finish going away before checking that no modal message form is left.
  Pump();
  EXPECT_EQ(ModalForm<TMessageForm>(), nullptr);
}

TEST_F(DialogsTest, LongMessagesWrapBesideTheIcon) {
  std::string text;
  // "word0 " to "word29 " make 10*6 + 20*7 = 200 characters, far more than one line of a label at
  // most 400 wide.
  for (int i = 0; i < 30; ++i) text += "word" + std::to_string(i) + " ";
  // The dialog is created but never shown, so the deleter frees it at scope end.
  std::unique_ptr<TMessageForm, TComponentDeleter> f(CreateMessageDialog(text, mtError, {mbOK}));
  TLabel* label = f->Message();
  EXPECT_EQ(label->Caption(), text);
  EXPECT_LE(label->Width(), 400);
  // Three lines of at least 13 pixels each.
  EXPECT_GE(label->Height(), 3 * 13);  // several lines
  // The icon starts at x 12 and is 32 wide, so the text begins right of 44.
  EXPECT_GT(label->Left(), 12 + 32);   // right of the icon
  TButton* ok = f->Button(mbOK);
  ASSERT_NE(ok, nullptr);
  EXPECT_GT(ok->Top(), label->Top() + label->Height());
  EXPECT_LE(ok->Left() + ok->Width(), f->ClientWidth());
  EXPECT_EQ(f->Caption(), "Error");

  // The error icon is a red disc.
  TBitmap picture;
  picture.SetSize(f->Width(), f->Height());
  f->PaintTo(picture.Canvas(), 0, 0);
  // (28,16) is the icon's horizontal centre, 4 pixels below its top, inside the disc. The
  // bottom-left corner keeps the form's colour.
  EXPECT_EQ(picture.Canvas()->Pixel(12 + 16, 12 + 4), ColorToRGB(clRed));
  EXPECT_EQ(picture.Canvas()->Pixel(4, f->Height() - 4), ColorToRGB(f->Color()));
  SavePicture(f.get(), "dialogs_message.png");
  for (TMsgDlgType type : {mtWarning, mtInformation, mtConfirmation}) {
    std::unique_ptr<TMessageForm, TComponentDeleter> g(
        CreateMessageDialog("Replace the file?", type, mbYesAllNoAllCancel));
    // Pictures are named by the type's numeric value.
    SavePicture(g.get(), "dialogs_message" + std::to_string(type) + ".png");
  }
}

TEST_F(DialogsTest, ShowMessageAndBeep) {
  // ShowMessage's caption is the application title, not a type name.
  Application->SetTitle("Quorvel");
  std::string caption;
  Script({[&] {
    caption = ModalForm<TMessageForm>()->Caption();
    HeadlessKeyPress(VK_RETURN);
  }});
  ShowMessage("Backup complete");
  EXPECT_EQ(caption, "Quorvel");
  Integer beeps = backend_->Beeps();
  Beep();
  // Each Beep adds exactly one to the backend's count.
  EXPECT_EQ(backend_->Beeps(), beeps + 1);
}

// ---- input box ------------------------------------------------------------------------------

TEST_F(DialogsTest, InputBoxReturnsTheTypedTextOrTheDefault) {
  std::string prompt;
  Script({[&] {
            TInputForm* f = ModalForm<TInputForm>();
            SavePicture(f, "dialogs_input.png");
            prompt = f->Prompt()->Caption();
            // Asserts inside a step run while the input form is still modal.
            EXPECT_EQ(f->Caption(), "Segment");
          },
          [] { Type("Disk2"); }, [] { HeadlessKeyPress(VK_RETURN); }});
  // The default is selected, so typing replaces it.
  EXPECT_EQ(InputBox("Segment", "Insert disk 2", "a:"), "Disk2");
  EXPECT_EQ(prompt, "Insert disk 2");

  // Escape throws away the typed "zz" and returns the default "a:".
  Script({[] { Type("zz"); }, [] { HeadlessKeyPress(VK_ESCAPE); }});
  EXPECT_EQ(InputBox("Segment", "Insert disk 2", "a:"), "a:");

  std::string value = "keep";
  Script({[] { HeadlessKeyPress(VK_ESCAPE); }});
  // Escape gives false and leaves the string untouched.
  EXPECT_FALSE(InputQuery("Segment", "Folder", value));
  EXPECT_EQ(value, "keep");
  // The preset text starts selected. End moves the caret past it, so the typed "s" appends and
  // gives "keeps".
  Script({[] { HeadlessKeyPress(VK_END); }, [] { Type("s"); }, [] { HeadlessKeyPress(VK_RETURN); }});
  EXPECT_TRUE(InputQuery("Segment", "Folder", value));
  EXPECT_EQ(value, "keeps");
}

// ---- open and save dialogs --------------------------------------------------------------

TEST(DialogFilterTest, ParsesDescriptionsAndMasks) {
  // Description and mask alternate. The trailing "broken" has no mask and is dropped, leaving 3
  // entries. "*.bmp; *.gif" splits on ';' with the space trimmed.
  auto f = ParseFilter("Wave File|*.wav|All files|*.*|Pictures|*.bmp; *.gif|broken");
  ASSERT_EQ(f.size(), 3u);
  EXPECT_EQ(f[0].Description, "Wave File");
  EXPECT_EQ(f[0].Masks, Strings{"*.wav"});
  EXPECT_EQ(f[2].Masks, (Strings{"*.bmp", "*.gif"}));
  EXPECT_TRUE(ParseFilter("").empty());
  // A description with an empty mask yields no entry.
  EXPECT_TRUE(ParseFilter("Nothing|").empty());

  // Matching ignores case. "*.wav" does not match "song.wave". "*.*" also matches a name with no
  // dot.
  EXPECT_TRUE(MatchesAnyMask("Alienshp.WAV", {"*.wav"}));
  EXPECT_FALSE(MatchesAnyMask("song.wave", {"*.wav"}));
  EXPECT_TRUE(MatchesAnyMask("README", {"*.*"}));
  EXPECT_TRUE(MatchesAnyMask("b.gif", {"*.bmp", "*.gif"}));
}

TEST_F(DialogsTest, SaveDialogAsksBeforeReplacingAFile) {
  Touch("page.wav");
  TSaveDialog dlg(nullptr);
  dlg.SetFilter("Wave File|*.wav|All files|*.*");
  // The default extension turns "page" into page.wav, which Touch made, so Enter asks before
  // replacing.
  dlg.SetDefaultExt("wav");
  dlg.SetInitialDir(dir_);
  dlg.SetFileName("page");
  dlg.SetOptions({ofOverwritePrompt, ofHideReadOnly});
  std::string question;
  bool stillOpen = false, focusBack = false;
  // Enter asks, Escape answers No and leaves the dialog open, Enter asks again, and the last Enter
  // answers Yes.
  Script({[] { HeadlessKeyPress(VK_RETURN); },
          [&] {
            question = ModalForm<TMessageForm>()->Message()->Caption();
            HeadlessKeyPress(VK_ESCAPE);  // No: keep the file
          },
          [&] {
            // Checks the dialog is still modal with no question left on top.
            stillOpen = ModalForm<TFileDialogForm>() != nullptr && ModalForm<TMessageForm>() == nullptr;
            // The question closed: the focus is back in the name field.
            focusBack = stillOpen && GetFocus() == ModalForm<TFileDialogForm>()->NameEdit()->Handle();
            HeadlessKeyPress(VK_RETURN);
          },
          [] { HeadlessKeyPress(VK_RETURN); }});  // Yes
  ASSERT_TRUE(dlg.Execute());
  EXPECT_EQ(question, "page.wav already exists.\nDo you want to replace it?");
  EXPECT_TRUE(stillOpen);
  EXPECT_TRUE(focusBack);
  EXPECT_EQ(dlg.FileName(), dir_ + "/page.wav");
  // FilterIndex counts from 1, so the first filter, "Wave File", is 1.
  EXPECT_EQ(dlg.FilterIndex(), 1);

  // A new name needs no question; without the option an existing one neither.
  dlg.SetFileName("fresh");
  // fresh.wav does not exist, so one Enter closes without a question.
  Script({[] { HeadlessKeyPress(VK_RETURN); }});
  ASSERT_TRUE(dlg.Execute());
  EXPECT_EQ(dlg.FileName(), dir_ + "/fresh.wav");
  // Without ofOverwritePrompt an existing name is taken straight away.
  dlg.SetOptions({ofHideReadOnly});
  dlg.SetFileName("page.wav");
  Script({[] { HeadlessKeyPress(VK_RETURN); }});
  ASSERT_TRUE(dlg.Execute());
  EXPECT_EQ(dlg.FileName(), dir_ + "/page.wav");

  // Cancel leaves the name alone.
  Script({[] { HeadlessKeyPress(VK_ESCAPE); }});
  EXPECT_FALSE(dlg.Execute());
  EXPECT_EQ(dlg.FileName(), dir_ + "/page.wav");
}

TEST_F(DialogsTest, OpenDialogFiltersByMaskAndNavigatesFolders) {
  Touch("alarm.wav");
  Touch("notes.txt");
  // The hidden file matches *.wav but is not listed, since files1 holds only alarm.wav.
  Touch(".hidden.wav");
  // Gives dir_ one folder, sounds, which has its own folder, old.
  MakeDir("sounds/old");
  Touch("sounds/bell.wav");
  Touch("sounds/readme.txt");
  TOpenDialog dlg(nullptr);
  dlg.SetFilter("Wave File|*.wav|All files|*.*");
  dlg.SetDefaultExt("wav");
  dlg.SetInitialDir(dir_);
  dlg.SetOptions({ofHideReadOnly, ofFileMustExist, ofPathMustExist});

  Strings files1, folders1, files2, files3, folders3, filesUp;
  std::string folder3, notFound;
  TFileDialogForm* f = nullptr;
  Script({[&] {
            f = ModalForm<TFileDialogForm>();
            EXPECT_EQ(f->Caption(), "Open");
            SavePicture(f, "dialogs_open.png");
            files1 = ItemsOf(f->FileList()->Items());
            folders1 = ItemsOf(f->FolderList()->Items());
            f->FilterBox()->SetFocus();
            // Down in the filter box picks "All files" and relists, so notes.txt appears.
            HeadlessKeyPress(VK_DOWN);  // "All files"
          },
          [&] {
            files2 = ItemsOf(f->FileList()->Items());
            f->FolderList()->SetFocus();
            // sounds is the only folder, so one Down selects it and Enter enters it.
            HeadlessKeyPress(VK_DOWN);    // "sounds"
            HeadlessKeyPress(VK_RETURN);  // opens it
          },
          [&] {
            folder3 = f->Folder();
            files3 = ItemsOf(f->FileList()->Items());
            folders3 = ItemsOf(f->FolderList()->Items());
            // The Up button goes back to dir_, which still shows all files.
            ClickControl(f->UpButton());
          },
          [&] {
            filesUp = ItemsOf(f->FileList()->Items());
            f->NameEdit()->SetFocus();
            Type("nothere");
            // The default extension makes "nothere.wav". ofFileMustExist refuses it with a message
            // and keeps the dialog open.
            HeadlessKeyPress(VK_RETURN);
          },
          [&] {
            notFound = ModalForm<TMessageForm>()->Message()->Caption();
            HeadlessKeyPress(VK_RETURN);
          },
          [&] {
            // Selecting all first makes the typing replace "nothere".
            f->NameEdit()->SelectAll();
            Type("sounds");
            HeadlessKeyPress(VK_RETURN);  // a folder name opens the folder
          },
          [&] {
            f->FilterBox()->SetFocus();
            // Back to the first filter, so FilterIndex ends at 1.
            HeadlessKeyPress(VK_UP);  // back to "Wave File"
          },
          [&] {
            f->NameEdit()->SetFocus();
            Type("bell");
            // "bell" plus the default extension is found inside sounds, the folder entered just
            // before.
            HeadlessKeyPress(VK_RETURN);
          }});
  ASSERT_TRUE(dlg.Execute());
  EXPECT_EQ(files1, Strings{"alarm.wav"});
  EXPECT_EQ(folders1, Strings{"sounds"});
  EXPECT_EQ(files2, (Strings{"alarm.wav", "notes.txt"}));
  EXPECT_EQ(folder3, dir_ + "/sounds");
  EXPECT_EQ(files3, (Strings{"bell.wav", "readme.txt"}));
  EXPECT_EQ(folders3, Strings{"old"});
  EXPECT_EQ(filesUp, (Strings{"alarm.wav", "notes.txt"}));
  EXPECT_EQ(notFound, "nothere.wav\nFile not found.\nCheck the file name and try again.");
  EXPECT_EQ(dlg.FileName(), dir_ + "/sounds/bell.wav");
  EXPECT_EQ(dlg.FilterIndex(), 1);
  // Form() is null once Execute has returned.
  EXPECT_EQ(dlg.Form(), nullptr);
}

// A name typed in the wrong case finds the file, and the dialog answers the
// spelling on disk; a new name keeps the user's.
TEST_F(DialogsTest, WrongCasedNameIsAnsweredInItsDiskSpelling) {
  Touch("March.TXT");
  TOpenDialog dlg(nullptr);
  dlg.SetInitialDir(dir_);
  dlg.SetOptions({ofFileMustExist});
  // "MARCH.txt" finds March.TXT regardless of case, and the disk's spelling is returned.
  dlg.SetFileName("MARCH.txt");
  Script({[] { HeadlessKeyPress(VK_RETURN); }});
  ASSERT_TRUE(dlg.Execute());
  EXPECT_EQ(dlg.FileName(), dir_ + "/March.TXT");
  TSaveDialog save(nullptr);
  save.SetInitialDir(dir_);
  // April.txt does not exist, so the save dialog keeps the name as given.
  save.SetFileName("April.txt");
  Script({[] { HeadlessKeyPress(VK_RETURN); }});
  ASSERT_TRUE(save.Execute());
  EXPECT_EQ(save.FileName(), dir_ + "/April.txt");
}

TEST_F(DialogsTest, OpenDialogTakesATypedMaskAndAFileFromTheList) {
  Touch("a.wav");
  Touch("b.txt");
  Touch("c.txt");
  TOpenDialog dlg(nullptr);
  dlg.SetFilter("Wave File|*.wav");
  // Without InitialDir the dialog opens in the file name's folder, and Enter accepts a.wav.
  dlg.SetFileName(dir_ + "/a.wav");  // no InitialDir: the file's folder
  Strings listed;
  std::string name;
  Script({[] { HeadlessKeyPress(VK_RETURN); }});
  ASSERT_TRUE(dlg.Execute());
  EXPECT_EQ(dlg.FileName(), dir_ + "/a.wav");

  Script({[&] {
            TFileDialogForm* f = ModalForm<TFileDialogForm>();
            // A name holding a wildcard replaces the file mask on Enter instead of choosing a
            // file.
            f->NameEdit()->SetText("*.txt");
            HeadlessKeyPress(VK_RETURN);
          },
          [&] {
            TFileDialogForm* f = ModalForm<TFileDialogForm>();
            listed = ItemsOf(f->FileList()->Items());
            f->FileList()->SetFocus();
            HeadlessKeyPress(VK_DOWN);
            // The first Down selects b.txt and the second c.txt. The name edit follows the list
            // selection.
            HeadlessKeyPress(VK_DOWN);
          },
          [&] {
            name = ModalForm<TFileDialogForm>()->NameEdit()->Text();
            HeadlessKeyPress(VK_RETURN);
          }});
  ASSERT_TRUE(dlg.Execute());
  EXPECT_EQ(listed, (Strings{"b.txt", "c.txt"}));
  EXPECT_EQ(name, "c.txt");
  EXPECT_EQ(dlg.FileName(), dir_ + "/c.txt");

  // Without ofHideReadOnly the read-only box is offered and reported.
  dlg.SetOptions({});
  dlg.SetFilter("");
  // With no filters the index 3 is still kept and returned.
  dlg.SetFilterIndex(3);
  bool boxShown = false;
  Script({[&] {
            TCheckBox* box = ModalForm<TFileDialogForm>()->ReadOnlyBox();
            boxShown = box != nullptr;
            box->SetFocus();
            // Without ofHideReadOnly the read-only box appears. Space ticks it, which adds
            // ofReadOnly to Options.
            HeadlessKeyPress(VK_SPACE, ' ');
          },
          [] { HeadlessKeyPress(VK_RETURN); }});
  ASSERT_TRUE(dlg.Execute());
  EXPECT_TRUE(boxShown);
  EXPECT_TRUE(dlg.Options().Contains(ofReadOnly));
  EXPECT_EQ(dlg.FilterIndex(), 3);
}

TEST_F(DialogsTest, PathsKeepTheBytesOnDiskWhileNamesAreShownInTheProgramsCodePage) {
  // On disk: UTF-8. Shown: Windows-1252 (0xE9 is e acute, 0xEF i diaeresis).
  const std::string cafeDisk = "caf\xC3\xA9.txt", eteDisk = "\xC3\xA9t\xC3\xA9",
                    naiveDisk = "na\xC3\xAFve.txt";
  // The same names as the program shows them, one byte per accented letter.
  const std::string cafe = "caf\xE9.txt", ete = "\xE9t\xE9", naive = "na\xEFve.txt";
  Touch(cafeDisk);
  MakeDir(eteDisk);
  Touch(eteDisk + "/" + naiveDisk);

  TOpenDialog dlg(nullptr);
  dlg.SetFilter("Text|*.txt");
  dlg.SetInitialDir(dir_);
  dlg.SetOptions({ofHideReadOnly, ofFileMustExist, ofPathMustExist});
  Strings files, folders, inner;
  std::string picked, shownFolder;
  Script({[&] {
            TFileDialogForm* f = ModalForm<TFileDialogForm>();
            files = ItemsOf(f->FileList()->Items());
            folders = ItemsOf(f->FolderList()->Items());
            f->FileList()->SetFocus();
            // The only listed file is café, so one Down selects it.
            HeadlessKeyPress(VK_DOWN);
          },
          [&] {
            picked = ModalForm<TFileDialogForm>()->NameEdit()->Text();
            HeadlessKeyPress(VK_RETURN);
          }});
  ASSERT_TRUE(dlg.Execute());
  EXPECT_EQ(files, Strings{cafe});
  EXPECT_EQ(folders, Strings{ete});
  EXPECT_EQ(picked, cafe);
  // The result uses the bytes on disk, not the shown spelling, so the file exists.
  EXPECT_EQ(dlg.FileName(), dir_ + "/" + cafeDisk);
  EXPECT_TRUE(FileExists(dlg.FileName()));

  // A folder given as it is on disk opens and is shown converted; a name
  // typed in the program's code page is found.
  dlg.SetInitialDir(dir_ + "/" + eteDisk);
  dlg.SetFileName("");
  Script({[&] {
            TFileDialogForm* f = ModalForm<TFileDialogForm>();
            inner = ItemsOf(f->FileList()->Items());
            shownFolder = f->FolderLabel()->Caption();
            // A name typed in the program's code page is converted back to find the UTF-8 file.
            f->NameEdit()->SetText(naive);
            HeadlessKeyPress(VK_RETURN);
          }});
  ASSERT_TRUE(dlg.Execute());
  EXPECT_EQ(inner, Strings{naive});
  EXPECT_EQ(shownFolder, dir_ + "/" + ete);
  EXPECT_EQ(dlg.FileName(), dir_ + "/" + eteDisk + "/" + naiveDisk);
  EXPECT_TRUE(FileExists(dlg.FileName()));

  // Saving over the name it was given asks first, naming the file as shown.
  TSaveDialog save(nullptr);
  save.SetFilter("Text|*.txt");
  save.SetInitialDir(dir_);
  // Given in disk bytes, but offered converted in the edit and named converted in the question.
  save.SetFileName(cafeDisk);
  save.SetOptions({ofOverwritePrompt, ofHideReadOnly});
  std::string offered, question;
  Script({[&] {
            offered = ModalForm<TFileDialogForm>()->NameEdit()->Text();
            HeadlessKeyPress(VK_RETURN);
          },
          [&] {
            if (TMessageForm* m = ModalForm<TMessageForm>()) question = m->Message()->Caption();
            HeadlessKeyPress(VK_RETURN);
          }});
  ASSERT_TRUE(save.Execute());
  EXPECT_EQ(offered, cafe);
  EXPECT_EQ(question, cafe + " already exists.\nDo you want to replace it?");
  EXPECT_EQ(save.FileName(), dir_ + "/" + cafeDisk);

  // The folder chooser: shown converted; reported and returned as on disk.
  TBrowseInfo info;
  info.Root = dir_;
  std::vector<std::string> reported;
  // Records every path the chooser reports as selected. Returning 0 leaves the chooser running.
  info.Callback = [&](HWND, UINT event, const std::string& path) -> Integer {
    if (event == BFFM_SELCHANGED) reported.push_back(path);
    return 0;
  };
  Strings tree;
  Script({[&] {
            TFolderBrowserForm* f = ModalForm<TFolderBrowserForm>();
            tree = ItemsOf(f->Tree()->Items());
            f->Tree()->SetFocus();
            // One Down from the root selects its only child, shown indented by two spaces.
            HeadlessKeyPress(VK_DOWN);
          },
          [] { HeadlessKeyPress(VK_RETURN); }});
  std::string folder;
  ASSERT_TRUE(BrowseForFolder(info, folder));
  EXPECT_EQ(tree, (Strings{dir_, "  " + ete}));
  EXPECT_EQ(folder, dir_ + "/" + eteDisk);
  EXPECT_TRUE(DirectoryExists(folder));
  // DisplayName is the shown form, while the returned folder keeps the disk bytes.
  EXPECT_EQ(info.DisplayName, ete);
  ASSERT_FALSE(reported.empty());
  EXPECT_EQ(reported.back(), dir_ + "/" + eteDisk);

  // A folder name typed in the chooser's edit is found on disk too.
  TBrowseInfo typedInfo;
  typedInfo.Root = dir_;
  // BIF_EDITBOX adds the name edit that the step types into.
  typedInfo.Flags = BIF_RETURNONLYFSDIRS | BIF_EDITBOX;
  std::string edited;
  Script({[&] {
    TFolderBrowserForm* f = ModalForm<TFolderBrowserForm>();
    f->NameEdit()->SetText(ete);
    f->NameEdit()->SetFocus();
    HeadlessKeyPress(VK_RETURN);
  }});
  ASSERT_TRUE(BrowseForFolder(typedInfo, edited));
  EXPECT_EQ(edited, dir_ + "/" + eteDisk);
}

TEST_F(DialogsTest, NamesTheCodePageCannotShowAreReturnedWithTheirOwnBytes) {
  // Cyrillic and a byte that is no UTF-8 at all: both shown as '?', and two
  // names that look alike in the list must still open their own files.
  const std::string cyrillic = "\xD0\xB4\xD0\xB0.txt", broken = "x\xFF.txt";
  Touch(cyrillic);
  Touch(broken);
  TOpenDialog dlg(nullptr);
  dlg.SetFilter("Text|*.txt");
  dlg.SetInitialDir(dir_);
  dlg.SetOptions({ofHideReadOnly, ofFileMustExist});

  Strings files;
  std::vector<std::string> chosen;
  // One Down picks the first listed name and two pick the second. Each pass checks that it opens
  // its own file.
  for (Integer downs : {1, 2}) {
    Script({[&] {
              TFileDialogForm* f = ModalForm<TFileDialogForm>();
              files = ItemsOf(f->FileList()->Items());
              f->FileList()->SetFocus();
              for (Integer i = 0; i < downs; ++i) HeadlessKeyPress(VK_DOWN);
            },
            [] { HeadlessKeyPress(VK_RETURN); }});
    ASSERT_TRUE(dlg.Execute());
    chosen.push_back(dlg.FileName());
  }
  EXPECT_EQ(files, (Strings{"??.txt", "x?.txt"}));
  EXPECT_EQ(chosen, (Strings{dir_ + "/" + cyrillic, dir_ + "/" + broken}));

  // The print dialog's PDF name: shown converted, handed to the printer as
  // it was given while the edit is left alone, converted once it is typed.
  Printer().SetPdfDestination(dir_ + "/" + cyrillic);
  TPrintDialog print(nullptr);
  std::string offered;
  Script({[&] {
    offered = ModalForm<TPrintDialogForm>()->FileEdit()->Text();
    HeadlessKeyPress(VK_RETURN);
  }});
  ASSERT_TRUE(print.Execute());
  EXPECT_EQ(offered, dir_ + "/??.txt");
  // The edit was left as offered, so the printer gets the original bytes, not the '?' form.
  EXPECT_EQ(Printer().PdfFileName(), dir_ + "/" + cyrillic);
  Script({[&] {
    ModalForm<TPrintDialogForm>()->FileEdit()->SetText(dir_ + "/r\xE9sum\xE9.pdf");
    HeadlessKeyPress(VK_RETURN);
  }});
  ASSERT_TRUE(print.Execute());
  // A name typed in the code page is converted, é to its two UTF-8 bytes.
  EXPECT_EQ(Printer().PdfFileName(), dir_ + "/r\xC3\xA9sum\xC3\xA9.pdf");
}

// ---- folder chooser ---------------------------------------------------------------------

TEST_F(DialogsTest, FolderChooserReportsAndValidates) {
  MakeDir("backup/daily");
  MakeDir("other");
  std::vector<std::pair<UINT, std::string>> events;
  // The callback's answer to a failed validation. Nonzero keeps the chooser open. Once it is 0,
  // the next failure closes the chooser with no choice.
  int refuse = 1;
  std::string start = dir_ + "/backup";
  TBrowseInfo info;
  info.Root = dir_;
  info.Title = "Backup to:";
  // Status text, edit box and validation are all switched on for the checks below.
  info.Flags = BIF_RETURNONLYFSDIRS | BIF_STATUSTEXT | BIF_EDITBOX | BIF_VALIDATE;
  info.Callback = [&](HWND dlg, UINT event, const std::string& path) -> Integer {
    events.emplace_back(event, path);
    if (event == BFFM_INITIALIZED) {
      SendMessage(dlg, BFFM_SETSTATUSTEXT, 0, reinterpret_cast<LPARAM>("Pick a folder"));
      // wParam 1 means lParam is a path string. The selection change is reported back as
      // SELCHANGED.
      SendMessage(dlg, BFFM_SETSELECTION, 1, reinterpret_cast<LPARAM>(start.c_str()));
    }
    return event == BFFM_VALIDATEFAILED ? refuse : 0;
  };
  std::string status, selected, title;
  bool openAfterRefusal = false;
  Script({[&] {
            TFolderBrowserForm* f = ModalForm<TFolderBrowserForm>();
            SavePicture(f, "dialogs_folder.png");
            status = f->StatusLabel()->Caption();
            selected = f->Selected();
            title = f->TitleLabel()->Caption();
            f->NameEdit()->SetFocus();
            f->NameEdit()->SelectAll();
            Type("nothere");
            // "nothere" is no folder under the root, so BIF_VALIDATE reports VALIDATEFAILED with
            // the typed text.
            HeadlessKeyPress(VK_RETURN);
          },
          [&] {
            openAfterRefusal = ModalForm<TFolderBrowserForm>() != nullptr;
            refuse = 0;
            HeadlessKeyPress(VK_RETURN);
          }});
  std::string folder = "unchanged";
  // Closing on a refused name returns false and leaves folder as it was.
  EXPECT_FALSE(BrowseForFolder(info, folder));
  EXPECT_EQ(folder, "unchanged");
  EXPECT_EQ(status, "Pick a folder");
  EXPECT_EQ(selected, start);
  EXPECT_EQ(title, "Backup to:");
  EXPECT_TRUE(openAfterRefusal);
  // INITIALIZED comes first with an empty path, then the SELCHANGED caused by SETSELECTION. The
  // two Enters end the list with two failures.
  ASSERT_GE(events.size(), 4u);
  EXPECT_EQ(events[0], std::make_pair(BFFM_INITIALIZED, std::string()));
  EXPECT_EQ(events[1], std::make_pair(BFFM_SELCHANGED, start));
  EXPECT_EQ(events[events.size() - 2], std::make_pair(BFFM_VALIDATEFAILED, std::string("nothere")));
  EXPECT_EQ(events.back(), std::make_pair(BFFM_VALIDATEFAILED, std::string("nothere")));

  // Arrows move the selection (reported), OK takes it.
  events.clear();
  Script({[&] {
            ModalForm<TFolderBrowserForm>()->Tree()->SetFocus();
            // The start is again backup, so Down moves to its child daily.
            HeadlessKeyPress(VK_DOWN);
          },
          [] { HeadlessKeyPress(VK_RETURN); }});
  ASSERT_TRUE(BrowseForFolder(info, folder));
  EXPECT_EQ(folder, start + "/daily");
  EXPECT_EQ(info.DisplayName, "daily");
  EXPECT_EQ(events.back(), std::make_pair(BFFM_SELCHANGED, start + "/daily"));

  // A typed name of an existing folder is taken; a folder outside the top is not selectable.
  info.Callback = [&](HWND dlg, UINT event, const std::string&) -> Integer {
    if (event == BFFM_INITIALIZED) {
      // "/" lies outside the root, so SETSELECTION returns 0 and the selection stays at dir_.
      EXPECT_EQ(SendMessage(dlg, BFFM_SETSELECTION, 1, reinterpret_cast<LPARAM>("/")), 0);
    }
    return 0;
  };
  Script({[&] {
            TFolderBrowserForm* f = ModalForm<TFolderBrowserForm>();
            EXPECT_EQ(f->Selected(), dir_);
            f->NameEdit()->SetFocus();
            f->NameEdit()->SelectAll();
            // The typed name is taken under the selected root, giving dir_/other.
            Type("other");
          },
          [] { HeadlessKeyPress(VK_RETURN); }});
  ASSERT_TRUE(BrowseForFolder(info, folder));
  EXPECT_EQ(folder, dir_ + "/other");
}

TEST_F(DialogsTest, FolderChooserOffersToMakeATypedFolderThatIsNotThere) {
  MakeDir("backup");
  // A file named "a file" under backup, so a path through it cannot be made.
  Touch("backup/a file");
  TBrowseInfo info;
  info.Root = dir_;
  info.Flags = BIF_RETURNONLYFSDIRS | BIF_NEWDIALOGSTYLE;
  const std::string start = dir_ + "/backup";
  info.Callback = [&](HWND dlg, UINT event, const std::string&) -> Integer {
    if (event == BFFM_INITIALIZED)
      SendMessage(dlg, BFFM_SETSELECTION, 1, reinterpret_cast<LPARAM>(start.c_str()));
    return 0;
  };
  // A name under the selected folder, a whole path, and a file's name:
  // each typed, then No, then Yes.
  struct Case {
    const char* typed;
    std::string made;
    const char* lastWords;  // of the second question: made or not
  };
  // A relative name under the selection, a whole path typed in full, and a path under a file. Only
  // the last cannot be made.
  const Case cases[] = {
      {"new/deeper", start + "/new/deeper", " does not exist. Make it?"},
      {"", dir_ + "/whole/path", " does not exist. Make it?"},
      {"a file/x", start + "/a file/x", ""},
  };
  for (const Case& c : cases) {
    // An empty typed entry means the full target path is typed.
    const std::string typed = *c.typed ? c.typed : c.made;
    SCOPED_TRACE(typed);
    std::vector<std::string> asked;
    bool openAfterNo = false;
    // Records the open message's text, or "" when no message is up, so the count checks still line
    // up.
    auto question = [&] {
      TMessageForm* m = ModalForm<TMessageForm>();
      asked.push_back(m ? m->Message()->Caption() : "");
    };
    // Type and Enter asks. No keeps the chooser. Enter asks again and Yes tries to make the
    // folder. Then any error message is closed, and Escape ends the chooser.
    Script({[&] {
              TFolderBrowserForm* f = ModalForm<TFolderBrowserForm>();
              ASSERT_NE(f->NameEdit(), nullptr) << "a new folder is typed there";
              f->NameEdit()->SetFocus();
              f->NameEdit()->SetText(typed);
              HeadlessKeyPress(VK_RETURN);
            },
            [&] {
              question();
              HeadlessKeyPress('N', 'n');
            },
            [&] {
              openAfterNo = ModalForm<TFolderBrowserForm>() != nullptr;
              HeadlessKeyPress(VK_RETURN);
            },
            [&] {
              question();
              HeadlessKeyPress('Y', 'y');
            },
            [&] {
              // Not made: what went wrong is said, the chooser stays.
              if (TMessageForm* m = ModalForm<TMessageForm>()) {
                asked.push_back(m->Message()->Caption());
                HeadlessKeyPress(VK_RETURN);
              }
            },
            [&] { HeadlessKeyPress(VK_ESCAPE); }});
    std::string folder;
    const bool chosen = BrowseForFolder(info, folder);
    EXPECT_TRUE(openAfterNo);
    ASSERT_GE(asked.size(), 2u);
    EXPECT_EQ(asked[0], c.made + " does not exist. Make it?");
    EXPECT_EQ(asked[1], c.made + " does not exist. Make it?");
    if (*c.lastWords) {
      EXPECT_TRUE(chosen);
      EXPECT_EQ(folder, c.made);
      EXPECT_TRUE(std::filesystem::is_directory(c.made));
      // When the folder is made, no third message appears.
      EXPECT_EQ(asked.size(), 2u);
    } else {
      EXPECT_FALSE(chosen);
      ASSERT_EQ(asked.size(), 3u);
      // rfind from position 0 tests that the error text begins with the given prefix.
      EXPECT_EQ(asked[2].rfind(c.made + " could not be made: ", 0), 0u) << asked[2];
    }
  }
}

TEST_F(DialogsTest, FolderChooserOkCanBeSwitchedOff) {
  TBrowseInfo info;
  info.Root = dir_;
  info.Callback = [](HWND dlg, UINT event, const std::string&) -> Integer {
    // Disables OK during start-up.
    if (event == BFFM_INITIALIZED) SendMessage(dlg, BFFM_ENABLEOK, 0, 0);
    return 0;
  };
  bool openAfterEnter = false, okEnabled = true;
  // With OK disabled, Enter leaves the chooser open.
  Script({[] { HeadlessKeyPress(VK_RETURN); },
          [&] {
            TFolderBrowserForm* f = ModalForm<TFolderBrowserForm>();
            openAfterEnter = f != nullptr;
            okEnabled = f && f->OkButton()->Enabled();
            EXPECT_FALSE(f->StatusLabel()->Visible());  // no BIF_STATUSTEXT
            HeadlessKeyPress(VK_ESCAPE);
          }});
  std::string folder;
  EXPECT_FALSE(BrowseForFolder(info, folder));
  EXPECT_TRUE(openAfterEnter);
  EXPECT_FALSE(okEnabled);
  // Escape gives false and folder stays empty.
  EXPECT_TRUE(folder.empty());
}

// ---- print dialog -----------------------------------------------------------------------

TEST_F(DialogsTest, PrintDialogChoosesSaveAsPdf) {
  TPrintDialog dlg(nullptr);
  Printer().SetPdfDestination("");
  Printer().SetTitle("");
  // The proposed name comes from this title with '/' turned into '-', giving "Day-Book.pdf".
  Application->SetTitle("Day/Book");
  // HOME points at dir_ for the test's scope, so the proposed name lands there.
  ScopedEnv home("HOME", dir_);
  std::string first, proposed;
  bool openWithoutName = false;
  Integer beeps = backend_->Beeps();
  std::string target = dir_ + "/page.pdf";
  Script({[&] {
            TPrintDialogForm* f = ModalForm<TPrintDialogForm>();
            SavePicture(f, "dialogs_print.png");
            first = f->Destinations()->Items()->Strings(0);
            EXPECT_EQ(f->Destinations()->ItemIndex(), 0);
            // A name is offered before one was ever given.
            proposed = f->FileEdit()->Text();
            f->FileEdit()->SetText("");
            // An empty name is refused with a beep and the dialog stays open.
            HeadlessKeyPress(VK_RETURN);  // no file name
          },
          [&] {
            TPrintDialogForm* f = ModalForm<TPrintDialogForm>();
            openWithoutName = f != nullptr;
            f->FileEdit()->SetText(target);
            f->Destinations()->SetFocus();
            // Enter with focus on the destination list still accepts the dialog.
            HeadlessKeyPress(VK_RETURN);
          }});
  ASSERT_TRUE(dlg.Execute());
  EXPECT_EQ(proposed, dir_ + "/Day-Book.pdf");
  EXPECT_EQ(first, "Save as PDF");
  EXPECT_TRUE(openWithoutName);
  // The only beep came from the refused empty name.
  EXPECT_EQ(backend_->Beeps(), beeps + 1);
  EXPECT_EQ(Printer().Destination(), TPrintDestination::Pdf);
  EXPECT_EQ(Printer().PdfFileName(), target);

  // The name is offered again; Escape changes nothing.
  std::string offered;
  Script({[&] {
    offered = ModalForm<TPrintDialogForm>()->FileEdit()->Text();
    // Escape returns false and leaves the printer's PDF name as it was.
    HeadlessKeyPress(VK_ESCAPE);
  }});
  EXPECT_FALSE(dlg.Execute());
  EXPECT_EQ(offered, target);
  EXPECT_EQ(Printer().PdfFileName(), target);
}

}  // namespace

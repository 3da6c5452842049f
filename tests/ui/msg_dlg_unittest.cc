/*
 * Checks the message dialog from the outside, by widget texts, geometry, button rows, clipboard
 * contents and modal results. Layout tests build a dialog with ShownDialog, which shows it without
 * blocking, and then read its widgets directly. Tests of the static entry points work the other
 * way round: a handler is registered with OnModal first, because the call returns only after that
 * handler has closed the dialog. Expected sizes come from the screen, font and style at run time
 * where the layout depends on them, and are plain numbers elsewhere.
 */
#include "client/ui/msg_dlg.h"

#include <gtest/gtest.h>

#include <QAbstractTextDocumentLayout>
#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QStyle>
#include <QTest>
#include <QTextBlock>
#include <QTextEdit>
#include <stdexcept>

#include "client/kernel/base/en_error.h"
#include "client/kernel/base/process_names.h"
#include "tests/ui/ui_test_support.h"

namespace sarnol {
namespace {

using testing::OnModal;
using testing::SaveShot;

// A dialog prepared by Init, shown, and past its first round of events (AfterShow).
std::unique_ptr<TMsgDlg> ShownDialog(TMsgDlgType type, const std::string& msg,
                                     const std::string& info, TMsgDlgButtons buttons) {
  // Type, texts and buttons go in before Init, which lays the dialog out from them. show() is used
  // rather than exec(), so control comes back to the test while the dialog is still open.
  auto dlg = std::make_unique<TMsgDlg>();
  dlg->SetDlgType(type);
  dlg->SetDlgMessage(msg);
  dlg->SetInfo(info);
  dlg->SetDlgBtns(buttons);
  EXPECT_TRUE(dlg->Init());
  dlg->show();
  // Key presses and focus changes in the tests need an active window; processEvents then delivers
  // the pending show and layout events before geometry is read.
  QApplication::setActiveWindow(dlg.get());
  QCoreApplication::processEvents();
  return dlg;
}

// toPlainText separates paragraphs with a single \n, so expected widget texts use \n even where
// the input had \r\n.
std::string Text(const QTextEdit* memo) {
  return memo->toPlainText().toStdString();
}

// Captions come in the order of Buttons(), which is also the order that the index-based clicks
// below rely on.
std::vector<std::string> Captions(const TMsgDlg& dlg) {
  std::vector<std::string> out;
  for (const QPushButton* b : dlg.Buttons()) out.push_back(b->text().toStdString());
  return out;
}

// The available geometry leaves out what the desktop reserves, such as a task bar, so this can be
// smaller than the screen's height.
int WorkAreaHeight() {
  return QGuiApplication::primaryScreen()->availableGeometry().height();
}

// Surrounding blanks and line ends go first, then a period is added unless the text already ends
// in a period, an exclamation mark or a question mark. "  Готово \r\n " is cut to "Готово" and
// becomes "Готово.". A blank error message turns into "Ошибка.", while an empty warning stays
// empty and gets no lone period.
TEST(TMsgDlg, MessageGetsFinalPunctuation) {
  struct Case {
    TMsgDlgType type;
    std::string msg;
    std::string shown;
  };
  const Case cases[] = {
      {mtWarning, "Файл занят", "Файл занят."},
      {mtWarning, "Файл занят!", "Файл занят!"},
      {mtConfirmation, "Продолжить?", "Продолжить?"},
      {mtInformation, "  Готово \r\n ", "Готово."},
      {mtInformation, "Сделано.", "Сделано."},
      {mtError, " \t", "Ошибка."},
      {mtWarning, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.msg);
    auto dlg = ShownDialog(c.type, c.msg, "", MsgDlgButtons({mbOK}));
    EXPECT_EQ(Text(dlg->memMsg()), c.shown);
    // The property returns the adjusted text, not the string passed in, so a caller reading it
    // back sees what the user sees.
    EXPECT_EQ(dlg->DlgMessage(), c.shown);
  }
}

// A server's message and details keep their line breaks; every other control in them is shown as
// its code.
TEST(TMsgDlg, ControlsOfAServersTextAreShownAsCodes) {
  // The message ends in the escape sequence's "m", so the final period lands after the shown code.
  // The \r\n counts as one line break, and the tab in the details is kept as a tab.
  auto dlg = ShownDialog(mtError, "Отказ\x1b]0;owned\x07\r\nвторая строка\x1b[8m",
                         "Подробности\x1b[2J\tтаб", MsgDlgButtons({mbOK}));
  EXPECT_EQ(Text(dlg->memMsg()), "Отказ\\x1b]0;owned\\x07\nвторая строка\\x1b[8m.");
  EXPECT_EQ(Text(dlg->memInfo()), "Подробности\\x1b[2J\tтаб");
}

TEST(TMsgDlg, ShortMessageIsCentredInANarrowBox) {
  auto dlg = ShownDialog(mtInformation, "Процесс обновления завершен", "", MsgDlgButtons({mbOK}));
  SaveShot(dlg.get(), "msgdlg_short");
  const QTextEdit* memo = dlg->memMsg();
  const QFontMetrics fm(memo->font());
  // Measured from the text as shown, with its added period, since that is what the box is sized
  // to.
  const int text_width = fm.horizontalAdvance(memo->toPlainText());
  // The text area is the text's width plus the margins of 5 on either side, give or take the
  // rounding of the layout.
  EXPECT_NEAR(memo->width(), text_width + 10, 2);
  EXPECT_LT(dlg->width(), 536);
  EXPECT_EQ(dlg->memMsg()->document()->firstBlock().blockFormat().alignment(), Qt::AlignHCenter);
  EXPECT_EQ(memo->document()->lineCount(), 1);
  // The document's count and the first paragraph's own layout are both checked: the message is one
  // paragraph, and it has not been wrapped.
  EXPECT_EQ(memo->document()->firstBlock().layout()->lineCount(), 1);
  // Centred vertically: the gap above the text is half of what the line leaves of the panel.
  const int text_height = static_cast<int>(std::ceil(memo->document()->size().height()));
  // The document's height is fractional and the widget's position is whole, hence the rounding up
  // before the division. With a panel of 75 and a line of 16 the text starts at (75 - 16) / 2 =
  // 29.
  EXPECT_EQ(memo->y(), (dlg->pnlMsg()->height() - text_height) / 2);
  EXPECT_EQ(dlg->pnlTop()->height(), 75);
  EXPECT_EQ(memo->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
  // pnlTop and pnlButtons make up the whole client area.
  EXPECT_EQ(dlg->height(), 75 + 34);
  EXPECT_EQ(dlg->windowTitle().toStdString(), ApplicationTitle);
  // The side buttons and the details panel belong to the error layout and stay hidden for this
  // type.
  EXPECT_FALSE(dlg->pnlInfoBtns()->isVisible());
  EXPECT_FALSE(dlg->pnlInfo()->isVisible());
}

TEST(TMsgDlg, LongMessageGrowsToAThirdOfTheWorkAreaThenScrolls) {
  // Eighty short lines make the text too high for the box without making it wide, so only the
  // height limit comes into play.
  std::string msg;
  for (int i = 1; i <= 80; ++i)
    msg += "Строка номер " + std::to_string(i) + " длинного сообщения\n";
  auto dlg = ShownDialog(mtWarning, msg, "", MsgDlgButtons({mbOK}));
  SaveShot(dlg.get(), "msgdlg_long");
  const QTextEdit* memo = dlg->memMsg();
  EXPECT_EQ(memo->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
  EXPECT_GT(memo->verticalScrollBar()->maximum(), 0);
  // The form spans a third of the work area (its frame is not known before it first shows).
  EXPECT_EQ(dlg->height(), WorkAreaHeight() / 3);
  // The top panel gets what the button row of 34 leaves; the two tens cancel out. For a work area
  // of 768 the form is 256 high and the panel 256 - 34 = 222, which adds up to the height checked
  // above.
  EXPECT_EQ(dlg->pnlTop()->height(), WorkAreaHeight() / 3 - 34 - 10 + 10);
  // Wider than the text by the scroll bar, so no line breaks anew.
  const int bar = dlg->style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, dlg.get());
  const QFontMetrics fm(memo->font());
  // Rows 10 to 80 have the same number of characters and rows 1 to 9 one fewer, so the last row
  // serves as the measure of the widest.
  const int widest = fm.horizontalAdvance("Строка номер 80 длинного сообщения");
  EXPECT_GE(memo->viewport()->width(), widest);
  EXPECT_LE(memo->viewport()->width(), widest + bar + 10);
  // A paragraph that wrapped would add a line but no block, so equal counts mean that no row was
  // broken.
  EXPECT_EQ(memo->document()->blockCount(), memo->document()->lineCount());
}

TEST(TMsgDlg, LongLineBreaksAtHalfTheScreen) {
  std::string msg;
  // The words are joined by spaces only, so the message is a single paragraph and its extra lines
  // can come from wrapping alone.
  for (int i = 0; i < 40; ++i) msg += "слово" + std::to_string(i) + " ";
  auto dlg = ShownDialog(mtConfirmation, msg, "", MsgDlgButtons({mbYes, mbNo}));
  SaveShot(dlg.get(), "msgdlg_long_line");
  // The width limit is taken from the full screen geometry, unlike the height limits, which use
  // the work area.
  const int half = QGuiApplication::primaryScreen()->geometry().width() / 2;
  EXPECT_LE(dlg->frameGeometry().width(), half + 10);
  EXPECT_GT(dlg->memMsg()->document()->firstBlock().layout()->lineCount(), 1);
  EXPECT_EQ(dlg->memMsg()->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
  // Every line is in view.
  EXPECT_LE(dlg->memMsg()->document()->size().height(), dlg->memMsg()->viewport()->height());
}

TEST(TMsgDlg, ErrorDetailsUnfoldAndFold) {
  std::string details;
  // The details use \r\n as a server would send them; the widget gives them back with \n,
  // including the one at the end.
  for (int i = 0; i < 5; ++i) details += "at frame " + std::to_string(i) + "\r\n";
  auto dlg = ShownDialog(mtError, "Сервер не ответил", details, MsgDlgButtons({mbYes}));
  // An error dialog has OK and the details button, never the buttons of the set.
  EXPECT_TRUE(dlg->pnlInfoBtns()->isVisible());
  EXPECT_FALSE(dlg->pnlButtons()->isVisible());
  EXPECT_TRUE(dlg->Buttons().empty());
  EXPECT_TRUE(dlg->btnOk()->isDefault());
  EXPECT_EQ(dlg->btnOk()->geometry(), QRect(7, 8, 80, 25));
  EXPECT_EQ(dlg->btnInfo()->geometry(), QRect(7, 43, 80, 25));
  EXPECT_EQ(dlg->btnInfo()->text().toStdString(), ">>");
  EXPECT_TRUE(dlg->btnInfo()->isEnabled());
  EXPECT_EQ(dlg->InitWidth(), dlg->frameGeometry().width());
  const int folded = dlg->height();
  // With the button row hidden, the top panel alone makes up the folded height, and it is the base
  // for the unfolded sizes below.
  EXPECT_EQ(folded, dlg->pnlTop()->height());
  // Without details shown the error box can only be widened.
  EXPECT_EQ(dlg->minimumHeight(), folded);
  // Equal minimum and maximum fix the height, while the maximum width stays at Qt's "no limit"
  // value.
  EXPECT_EQ(dlg->maximumHeight(), folded);
  EXPECT_EQ(dlg->maximumWidth(), QWIDGETSIZE_MAX);
  SaveShot(dlg.get(), "msgdlg_error");

  QTest::mouseClick(dlg->btnInfo(), Qt::LeftButton);
  SaveShot(dlg.get(), "msgdlg_error_details");
  EXPECT_TRUE(dlg->pnlInfo()->isVisible());
  EXPECT_EQ(dlg->btnInfo()->text().toStdString(), "<<");
  EXPECT_EQ(Text(dlg->memInfo()), "at frame 0\nat frame 1\nat frame 2\nat frame 3\nat frame 4\n");
  // Taken right after unfolding, before the resize below changes it; the later checks are relative
  // to it.
  const int info_height = dlg->pnlInfo()->height();
  EXPECT_EQ(dlg->height(), folded + info_height);
  EXPECT_EQ(dlg->pnlInfo()->y(), folded);
  // Every line of the details is in view, within a third of the work area.
  EXPECT_LE(dlg->memInfo()->document()->size().height(), dlg->memInfo()->viewport()->height());
  EXPECT_LE(info_height, WorkAreaHeight() / 3 - 10);
  EXPECT_EQ(dlg->maximumHeight(), QWIDGETSIZE_MAX);
  // The limits are of the outer size.
  const QSize frame = dlg->frameGeometry().size() - dlg->size();
  // Half of the details panel must stay visible, but no more than 100 is demanded. A panel of 120
  // adds min(60, 100) = 60 to the folded height, one of 300 adds min(150, 100) = 100. The frame is
  // subtracted because Qt's minimum applies to the client area.
  EXPECT_EQ(dlg->minimumHeight(), folded + std::min(info_height / 2, 100) - frame.height());
  EXPECT_EQ(dlg->minimumWidth(), dlg->InitWidth() - frame.width());

  // A user who makes the box higher gives the room to the details.
  dlg->resize(dlg->width() + 40, dlg->height() + 60);
  QCoreApplication::processEvents();
  // The top panel keeps its height, so the whole 60 goes to the details; the width change reaches
  // the text box, which stays 16 narrower than the dialog.
  EXPECT_EQ(dlg->pnlInfo()->height(), info_height + 60);
  EXPECT_EQ(dlg->memInfo()->width(), dlg->width() - 16);

  QTest::mouseClick(dlg->btnInfo(), Qt::LeftButton);
  EXPECT_FALSE(dlg->pnlInfo()->isVisible());
  EXPECT_EQ(dlg->btnInfo()->text().toStdString(), ">>");
  // Folding returns to the original height, not to the current height less the details, so the
  // user's extra 60 does not survive it.
  EXPECT_EQ(dlg->height(), folded);
}

TEST(TMsgDlg, LongDetailsScrollWithinAThirdOfTheWorkArea) {
  std::string details;
  for (int i = 0; i < 200; ++i) details += "строка " + std::to_string(i) + "\n";
  auto dlg = ShownDialog(mtError, "Ошибка сервера", details, 0);
  dlg->actShowInfoExecute();
  // Two hundred lines exceed the limit, so the panel stops exactly at it: a work area of 768 gives
  // 768 / 3 - 10 = 246. The rest is reached by the scroll bar.
  EXPECT_EQ(dlg->pnlInfo()->height(), WorkAreaHeight() / 3 - 10);
  EXPECT_GT(dlg->memInfo()->verticalScrollBar()->maximum(), 0);
}

TEST(TMsgDlg, ErrorWithoutDetailsHasTheDetailsButtonDisabled) {
  // The button and its action are checked separately, because the action can also be triggered
  // without the button.
  auto dlg = ShownDialog(mtError, "Нет связи", "", 0);
  EXPECT_FALSE(dlg->btnInfo()->isEnabled());
  EXPECT_FALSE(dlg->actShowInfo()->isEnabled());
}

// The copy joins message and details with \r\n and drops the line end after the details. Without
// details there is no separator either. Whether the details are unfolded makes no difference to
// the result.
TEST(TMsgDlg, CtrlCCopiesMessageAndDetails) {
  struct Case {
    TMsgDlgType type;
    std::string msg;
    std::string info;
    bool unfold;
    std::string copied;
  };
  const Case cases[] = {
      {mtError, "Отказ", "подробности\r\n", false, "Отказ.\r\nподробности"},
      {mtError, "Отказ", "подробности", true, "Отказ.\r\nподробности"},
      {mtError, "Отказ", "", false, "Отказ."},
      {mtConfirmation, "Игнорировать ?", "", false, "Игнорировать ?"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.msg + "|" + c.info);
    auto dlg = ShownDialog(c.type, c.msg, c.info, MsgDlgButtons({mbYes, mbCancel}));
    if (c.unfold) dlg->actShowInfoExecute();
    // Replaces what an earlier case left behind; several cases expect the same text, and a copy
    // that did nothing would otherwise pass.
    QApplication::clipboard()->setText("before");
    // Even with the message's text selected and focused, the dialog's copy runs.
    dlg->memMsg()->setFocus();
    dlg->memMsg()->selectAll();
    QTest::keyClick(dlg->memMsg(), Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(QApplication::clipboard()->text().toStdString(), c.copied);
  }
}

// The row follows the order of the enumeration, not the order in the braces: mbYesToAll, mbCancel,
// mbYes comes out as Yes, Cancel, Yes to all. mbCancel and mbNo share the caption "Нет", and the
// OK caption starts with a Cyrillic letter, so a comparison with a Latin "OK" fails.
TEST(TMsgDlg, ButtonsOfTheSetInMemberOrder) {
  struct Case {
    TMsgDlgButtons set;
    std::vector<std::string> captions;
    std::string default_caption;
  };
  const Case cases[] = {
      {MsgDlgButtons({mbYes, mbCancel}), {"Да", "Нет"}, "Да"},
      {MsgDlgButtons({mbYesToAll, mbCancel, mbYes}), {"Да", "Нет", "Да для всех"}, "Да"},
      {MsgDlgButtons({mbOK}), {"\u041EK"}, "\u041EK"},
      {MsgDlgButtons({mbRetry, mbAbort, mbIgnore}),
       {"Отмена", "Повторить", "Игнорировать"},
       "Отмена"},
      {MsgDlgButtons({mbNo, mbAll, mbNoToAll, mbClose}),
       {"Нет", "Все", "Нет для всех", "Закрыть"},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.captions.size());
    auto dlg = ShownDialog(mtConfirmation, "Да?", "", c.set);
    EXPECT_EQ(Captions(*dlg), c.captions);
    std::string default_caption;
    for (const QPushButton* b : dlg->Buttons()) {
      if (b->isDefault()) default_caption = b->text().toStdString();
    }
    // Without a default role the focused button takes Enter.
    if (!c.default_caption.empty()) {
      EXPECT_EQ(default_caption, c.default_caption);
    }
    // One row, centred, at the same top and height, and inside the box.
    const int gap = dlg->ScaleValue(10);
    // Where ScaleValue leaves its argument unchanged, the buttons are 34 - 8 = 26 high and start
    // at (34 - 26) / 2 = 4.
    const int height = 34 - dlg->ScaleValue(8);
    int row = -gap;
    for (const QPushButton* b : dlg->Buttons()) {
      row += b->width() + gap;
      EXPECT_EQ(b->y(), (34 - height) / 2);
      EXPECT_EQ(b->height(), height);
      EXPECT_GE(b->width(), dlg->ScaleValue(70));
    }
    EXPECT_EQ(dlg->Buttons().front()->x(), (dlg->pnlButtons()->width() - row) / 2);
    // A row wider than the panel would give a negative start, so this and the next check make sure
    // that the box grew with its buttons.
    EXPECT_GE(dlg->Buttons().front()->x(), 0);
    EXPECT_LE(dlg->Buttons().back()->geometry().right(), dlg->width());
    SaveShot(dlg.get(), "msgdlg_buttons_" + std::to_string(c.captions.size()));
  }
}

TEST(TMsgDlg, WarningWithoutButtonsShowsNone) {
  // An empty set hides the button row, and the form shrinks to the top panel instead of leaving a
  // blank strip.
  auto dlg = ShownDialog(mtWarning, "Внимание", "", 0);
  EXPECT_FALSE(dlg->pnlButtons()->isVisible());
  EXPECT_EQ(dlg->height(), dlg->pnlTop()->height());
  SaveShot(dlg.get(), "msgdlg_warning_no_buttons");
}

// Opens a dialog through the entry point, lets the action answer it and gives the modal result.
int Answer(const std::function<int()>& open, const std::function<void(TMsgDlg*)>& action) {
  // The handler has to be in place before open() runs, since open() does not return while the
  // dialog is up. The action must therefore close the dialog, or the test would hang there.
  OnModal([action](QWidget* w) { action(dynamic_cast<TMsgDlg*>(w)); });
  return open();
}

TEST(TMsgDlg, ModalResults) {
  const TMsgDlgButtons ignore_set = MsgDlgButtons({mbYes, mbCancel, mbYesToAll});
  // The index counts buttons in row order; at() throws if the set produced fewer buttons than a
  // case expects.
  auto click = [](size_t index) {
    return [index](TMsgDlg* dlg) { dlg->Buttons().at(index)->click(); };
  };
  auto key = [](Qt::Key k) { return [k](TMsgDlg* dlg) { QTest::keyClick(dlg, k); }; };
  struct Case {
    const char* name;
    TMsgDlgButtons set;
    std::function<void(TMsgDlg*)> action;
    int result;
  };
  // Escape and the title bar give mrCancel even when the set has no buttons at all. Enter goes to
  // the default button, which is Yes in this set. The other cases tie a button to its own result.
  const Case cases[] = {
      {"yes", ignore_set, click(0), mrYes},
      {"no", ignore_set, click(1), mrCancel},
      {"yes to all", ignore_set, click(2), mrYesToAll},
      {"enter", ignore_set, key(Qt::Key_Return), mrYes},
      {"escape", ignore_set, key(Qt::Key_Escape), mrCancel},
      {"title bar", 0, [](TMsgDlg* dlg) { dlg->close(); }, mrCancel},
      {"escape without buttons", 0, key(Qt::Key_Escape), mrCancel},
      {"close", MsgDlgButtons({mbClose}), click(0), mrClose},
      {"retry", MsgDlgButtons({mbRetry}), click(0), mrRetry},
      {"ignore", MsgDlgButtons({mbIgnore}), click(0), mrIgnore},
      {"abort", MsgDlgButtons({mbAbort}), click(0), mrAbort},
      {"all", MsgDlgButtons({mbAll}), click(0), mrAll},
      {"no to all", MsgDlgButtons({mbNoToAll}), click(0), mrNoToAll},
      {"ok", MsgDlgButtons({mbOK}), click(0), mrOk},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Answer([&] { return TMsgDlg::ShowConfirmation(nullptr, "Игнорировать ?", c.set); },
                     c.action),
              c.result);
  }
}

TEST(TMsgDlg, HelpButtonLeavesTheDialogOpen) {
  auto dlg = ShownDialog(mtInformation, "Справка", "", MsgDlgButtons({mbHelp, mbOK}));
  // An assertion rather than an expectation, because the unchecked indexing below needs both
  // buttons to exist. Help comes after OK and has an empty caption here.
  ASSERT_EQ(Captions(*dlg), (std::vector<std::string>{"\u041EK", ""}));
  // The help button neither hides the dialog nor ends it; only the following click on OK sets the
  // result.
  dlg->Buttons()[1]->click();
  EXPECT_TRUE(dlg->isVisible());
  dlg->Buttons()[0]->click();
  EXPECT_FALSE(dlg->isVisible());
  EXPECT_EQ(dlg->result(), mrOk);
}

TEST(TMsgDlg, EntryPointsFixTheType) {
  struct Case {
    std::function<int()> open;
    TMsgDlgType type;
  };
  const Case cases[] = {
      {[] { return TMsgDlg::ShowWarning(nullptr, "w", MsgDlgButtons({mbOK})); }, mtWarning},
      {[] { return TMsgDlg::ShowInformation(nullptr, "i", MsgDlgButtons({mbOK})); }, mtInformation},
      {[] { return TMsgDlg::ShowConfirmation(nullptr, "c", MsgDlgButtons({mbOK})); },
       mtConfirmation},
  };
  for (const Case& c : cases) {
    // Both start with values that no case expects, so a handler that never ran cannot pass for a
    // correct dialog.
    TMsgDlgType seen = mtCustom;
    std::string info = "unset";
    EXPECT_EQ(Answer(c.open,
                     [&](TMsgDlg* dlg) {
                       seen = dlg->DlgType();
                       info = dlg->Info();
                       // Ends the modal loop, and with it the entry point's call.
                       dlg->Buttons().at(0)->click();
                     }),
              mrOk);
    EXPECT_EQ(seen, c.type);
    EXPECT_EQ(info, "");
  }
}

// Line ends are brought to \r\n: a lone \n gains its \r, and an existing \r\n is not doubled. An
// error document or an <ALTERMSG> marker splits the text into message and details; a plain text
// becomes the message and leaves the details empty.
TEST(TMsgDlg, ExceptionTexts) {
  struct Case {
    const char* name;
    std::exception_ptr error;
    std::string message;
    std::string details;
  };
  const std::string document =
      "<ERROR code='12'><MESSAGE><![CDATA[Нет прав\nна запись]]></MESSAGE>"
      "<ALTERMSG><![CDATA[ORA-01031\r\ninsufficient privileges]]></ALTERMSG></ERROR>";
  // exception_ptr lets one table hold different exception classes without slicing them.
  const Case cases[] = {
      {"error document", std::make_exception_ptr(OleSysError(document, -1)),
       "Нет прав\r\nна запись", "ORA-01031\r\ninsufficient privileges"},
      {"no document", std::make_exception_ptr(OleSysError("Access violation\nat 0", -1)),
       "Access violation\r\nat 0", ""},
      {"ENError", std::make_exception_ptr(ENError::CreateAlter("Нет связи", "подробно\n")),
       "Нет связи", "подробно\r\n"},
      {"ENError with markers",
       std::make_exception_ptr(ENError::Create("Кратко<ALTERMSG>Подробно", 5)), "Кратко",
       "Подробно"},
      {"other", std::make_exception_ptr(std::runtime_error("boom")), "boom", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      // Rethrowing and catching by reference keeps the dynamic type, by which the texts can differ
      // from case to case.
      std::rethrow_exception(c.error);
    } catch (const std::exception& e) {
      const auto [message, details] = TMsgDlg::ExceptionTexts(e);
      EXPECT_EQ(message, c.message);
      EXPECT_EQ(details, c.details);
    }
  }
}

TEST(TMsgDlg, ShowExceptionOpensAnErrorDialog) {
  std::string shown;
  std::string copied;
  // The handler runs inside ShowException, so the locals it captures by reference are still alive,
  // and the results are compared after the call returns.
  OnModal([&](QWidget* w) {
    auto* dlg = dynamic_cast<TMsgDlg*>(w);
    shown = Text(dlg->memMsg());
    dlg->btnInfo()->click();
    EXPECT_TRUE(dlg->pnlInfo()->isVisible());
    dlg->actCopyInfoExecute();
    copied = QApplication::clipboard()->text().toStdString();
    dlg->btnOk()->click();
  });
  // The empty message is replaced by the default error text, while the details are kept and can
  // still be unfolded and copied.
  TMsgDlg::ShowException(nullptr, ENError::CreateAlter("", "текст сервера"));
  EXPECT_EQ(shown, "Ошибка.");
  EXPECT_EQ(copied, "Ошибка.\r\nтекст сервера");
}

}  // namespace
}  // namespace sarnol

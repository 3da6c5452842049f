#include "client/ui/property_form.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>

#include "client/kernel/base/en_error.h"
#include "tests/ui/ui_test_support.h"
#include "tests/updater/updater_fixture.h"

namespace sarnol {
namespace {

using testing::SaveShot;

// Resources as the server describes them: one the dialog never lists, two required ones (one is
// named like the updater in other letters), two optional ones.
const char kDescription[] =
    "<RESOURCELIST CAPTION='Список ресурсов'><RESOURCE>"
    "<RESOURCE NAME='INI' CAPTION='Конфигурация подключения' REQUIRED='0'>"
    "<ITEM><ITEM PATH='*.INI'/></ITEM></RESOURCE>"
    "<RESOURCE NAME='UPDATER' CAPTION='Обновление клиентской части' REQUIRED='1'>"
    "<ITEM><ITEM PATH='UPDATER.EXE'/></ITEM></RESOURCE>"
    "<RESOURCE NAME='CLIENT' CAPTION='Клиентское приложение' REQUIRED='1'>"
    "<ITEM><ITEM PATH='*.EXE'/></ITEM></RESOURCE>"
    "<RESOURCE NAME='Updater' CAPTION='Модуль обновления' REQUIRED='1'>"
    "<ITEM><ITEM PATH='UPD.DLL'/></ITEM></RESOURCE>"
    "<RESOURCE NAME='REPORTS' CAPTION='Отчёты' REQUIRED='0'>"
    "<ITEM><ITEM PATH='Reports\\*.*'/></ITEM></RESOURCE>"
    "</RESOURCE></RESOURCELIST>";

// The settings dialog over fresh parameters in a private home, with OK's reach recorded.
class PropertyFormTest : public testing::UpdaterTest {
 protected:
  PropertyFormTest() {
    UpdaterParams->SetResDescription(kDescription);
    // Lower case on purpose for the test: the description spells the name INI, and the dialog has
    // to match the two regardless of case.
    UpdaterParams->SetResList("ini");
    // Only the server's path is set here, and the dialog shows it as the path as long as the user
    // has none of their own.
    UpdaterParams->SetServerPath("\\\\srv\\ClientUpdater");
    UpdaterParams->SetExPathes("\\\\a\\x;\\\\b\\y");
  }

  std::unique_ptr<TPropertyForm> Open() {
    // The callbacks capture the fixture and read its members when called, so a test may still
    // change server_active_, open_error_ or on_run_ after the form is open.
    PropertyFormActions actions;
    actions.is_server_active = [this] { return server_active_; };
    actions.open_no_body = [this] {
      // Counted before the possible throw, so failed attempts count too. The server becomes active
      // only if no error is set.
      ++opened_;
      if (!open_error_.empty()) throw Exception(open_error_);
      server_active_ = true;
    };
    actions.run_update = [this] {
      // Also counted first, since on_run_ may throw; an empty on_run_ stands for an update that
      // succeeds.
      ++runs_;
      if (on_run_) on_run_();
    };
    auto form = std::make_unique<TPropertyForm>(actions);
    form->show();
    QCoreApplication::processEvents();
    return form;
  }

  // The settings as a second instance reads them from the registry.
  static std::unique_ptr<TUpdaterParams> Stored() {
    // A fresh instance knows only what Load finds, so a value changed in UpdaterParams but never
    // saved does not show up here.
    auto params = std::make_unique<TUpdaterParams>();
    params->Load();
    return params;
  }

  static std::vector<std::string> Captions(const TPropertyForm& form) {
    std::vector<std::string> out;
    for (int i = 0; i < form.lstList()->count(); ++i) {
      out.push_back(form.lstList()->item(i)->text().toStdString());
    }
    return out;
  }

  static std::vector<bool> Ticks(const TPropertyForm& form) {
    std::vector<bool> out;
    for (int i = 0; i < form.lstList()->count(); ++i) {
      // A partly checked state would count as not ticked.
      out.push_back(form.lstList()->item(i)->checkState() == Qt::Checked);
    }
    return out;
  }

  // Toggles an item's tick as the user does, with Space on the current item.
  static void PressSpaceOn(TPropertyForm& form, int row) {
    // The key goes to the list's current item, so both the focus and the row must be set first.
    // Going through the keyboard keeps the item flags in force, which setting the check state in
    // code would bypass.
    form.lstList()->setFocus();
    form.lstList()->setCurrentRow(row);
    QTest::keyClick(form.lstList(), Qt::Key_Space);
  }

  // Active by default, so a test of the remote kind has to switch it off to see a connection being
  // made.
  bool server_active_ = true;
  std::string open_error_;
  int opened_ = 0;
  int runs_ = 0;
  std::function<void()> on_run_;
};

// Positions are relative to the parent: the controls of the two group boxes count from the box's
// corner, the boxes and the OK and Cancel buttons from the form's.
TEST_F(PropertyFormTest, LaysOutItsControlsAsDesigned) {
  UpdaterParams->SetUserUpdateKind(1);
  auto form = Open();
  SaveShot(form.get(), "property_form");
  EXPECT_EQ(form->size(), QSize(634, 258));
  // Equal limits make the size fixed, which is why they are lifted before the resize further down.
  EXPECT_EQ(form->minimumSize(), form->maximumSize());
  EXPECT_EQ(form->windowTitle().toStdString(), "Обновление клиентской части");
  EXPECT_EQ(form->font().pixelSize(), 13);
  struct Place {
    QWidget* control;
    QRect rect;
    std::string caption;
  };
  const Place places[] = {
      {form->grpType(), {8, 7, 364, 211}, "Тип обновления"},
      {form->cmbShare(), {10, 24, 113, 17}, "Общая папка"},
      {form->lblPath(), {26, 48, 88, 16}, "Полный путь"},
      {form->edtPath(), {122, 44, 230, 24}, ""},
      {form->cmbCORBA(), {10, 91, 185, 17}, "Удаленное соединение"},
      {form->cmbExPathes(), {10, 147, 175, 17}, "Расширенный список"},
      {form->lblExPathes(), {25, 171, 92, 16}, "Список путей"},
      {form->edtExPathes(), {122, 167, 230, 24}, ""},
      {form->grpList(), {378, 7, 251, 211}, "Компоненты"},
      {form->lstList(), {9, 23, 232, 175}, ""},
      {form->btnOK(), {415, 227, 98, 25}, "OK"},
      {form->btnCancel(), {523, 227, 98, 25}, "Отмена"},
  };
  for (const Place& p : places) {
    SCOPED_TRACE(p.control->objectName().toStdString());
    EXPECT_EQ(p.control->geometry(), p.rect);
    std::string caption;
    if (auto* group = dynamic_cast<QGroupBox*>(p.control)) caption = group->title().toStdString();
    // QAbstractButton covers the radio buttons as well as the push buttons. A control of none of
    // the tested classes leaves the caption empty, as the table expects for the edits and the
    // list.
    if (auto* button = dynamic_cast<QAbstractButton*>(p.control)) {
      caption = button->text().toStdString();
    }
    if (auto* label = dynamic_cast<QLabel*>(p.control)) caption = label->text().toStdString();
    EXPECT_EQ(caption, p.caption);
  }
  // The buddy is the control that gets the focus from the label's shortcut.
  EXPECT_EQ(form->lblPath()->buddy(), form->edtPath());
  EXPECT_EQ(form->lblExPathes()->buddy(), form->edtExPathes());
  EXPECT_TRUE(form->btnOK()->isDefault());
  EXPECT_EQ(form->btnOK()->toolTip().toStdString(), "Принять изменения");
  EXPECT_EQ(form->lstList()->visualItemRect(form->lstList()->item(0)).height(), 16);

  // Anchored controls follow a size change: the kinds' box grows down, the list in both ways,
  // the buttons keep to the lower right corner.
  form->setMinimumSize(0, 0);
  form->setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
  // The form grows by 100 across and 30 down, and each rectangle below differs from the table by
  // those amounts: the list goes from 232 by 175 to 332 by 205, and OK moves from 415, 227 to 515,
  // 257 without changing its size.
  form->resize(734, 288);
  QCoreApplication::processEvents();
  EXPECT_EQ(form->grpType()->geometry(), QRect(8, 7, 364, 241));
  EXPECT_EQ(form->grpList()->geometry(), QRect(378, 7, 351, 241));
  EXPECT_EQ(form->lstList()->geometry(), QRect(9, 23, 332, 205));
  EXPECT_EQ(form->btnOK()->geometry(), QRect(515, 257, 98, 25));
  EXPECT_EQ(form->btnCancel()->geometry(), QRect(623, 257, 98, 25));
}

TEST_F(PropertyFormTest, LoadsTheSettings) {
  UpdaterParams->SetUserUpdateKind(1);
  auto form = Open();
  EXPECT_TRUE(form->cmbShare()->isChecked());
  EXPECT_EQ(form->edtPath()->text().toStdString(), "\\\\srv\\ClientUpdater");
  EXPECT_EQ(form->edtExPathes()->text().toStdString(), "\\\\a\\x;\\\\b\\y");
  // UPDATER is never listed; the stored selection ticks INI in its other spelling.
  EXPECT_EQ(Captions(*form),
            (std::vector<std::string>{"Конфигурация подключения", "Клиентское приложение",
                                      "Модуль обновления", "Отчёты"}));
  // Names and captions run in parallel, row by row. UPDATER is left out by its exact spelling, so
  // the resource named Updater stays in the list, although the match with the stored selection
  // ignores case.
  EXPECT_EQ(form->ResList(), (std::vector<std::string>{"INI", "CLIENT", "Updater", "REPORTS"}));
  // INI is ticked by the stored selection, CLIENT and Updater because they are required, and
  // REPORTS by neither, which makes three.
  EXPECT_EQ(Ticks(*form), (std::vector<bool>{true, true, true, false}));
  EXPECT_EQ(form->CountChecked(), 3);
}

TEST_F(PropertyFormTest, RequiredComponentsAreTickedAndGreyed) {
  auto form = Open();
  // Rows 1 and 2 are the required CLIENT and Updater. Their flags are off, so Space leaves the
  // tick alone.
  for (int row : {1, 2}) {
    SCOPED_TRACE(row);
    const QListWidgetItem* item = form->lstList()->item(row);
    EXPECT_EQ(item->checkState(), Qt::Checked);
    EXPECT_FALSE(item->flags() & Qt::ItemIsEnabled);
    EXPECT_FALSE(item->flags() & Qt::ItemIsUserCheckable);
    PressSpaceOn(*form, row);
    EXPECT_EQ(item->checkState(), Qt::Checked);
  }
  EXPECT_EQ(form->CountChecked(), 3);
  // Optional ones tick and untick, and the count follows.
  PressSpaceOn(*form, 3);
  EXPECT_EQ(Ticks(*form), (std::vector<bool>{true, true, true, true}));
  EXPECT_EQ(form->CountChecked(), 4);
  // From four ticks, unticking INI and REPORTS leaves the two required ones.
  PressSpaceOn(*form, 0);
  PressSpaceOn(*form, 3);
  EXPECT_EQ(form->CountChecked(), 2);
  // Changing an item's text is no change of its tick.
  form->lstList()->item(1)->setText("x");
  // QListWidget reports text and tick changes through the same itemChanged signal. The renamed
  // item is a ticked one, so a count that went up on each such signal would now be 3.
  EXPECT_EQ(form->CountChecked(), 2);
}

TEST_F(PropertyFormTest, EnablingRules) {
  // Both resources are optional and the selection is empty, so the count of ticks can really be
  // zero; with the fixture's description the required ones would keep it above that.
  UpdaterParams->SetResDescription(
      "<RESOURCELIST><RESOURCE><RESOURCE NAME='A' CAPTION='a' REQUIRED='0'/>"
      "<RESOURCE NAME='B' CAPTION='b' REQUIRED='0'/></RESOURCE></RESOURCELIST>");
  UpdaterParams->SetResList("");
  UpdaterParams->SetUserUpdateKind(0);
  auto form = Open();
  struct State {
    bool path, ex_pathes, ok;
  };
  // Reads the three enabled states and, on the way, checks at each step that a label follows its
  // edit and that the button follows its action.
  auto state = [&] {
    EXPECT_EQ(form->lblPath()->isEnabled(), form->edtPath()->isEnabled());
    EXPECT_EQ(form->lblExPathes()->isEnabled(), form->edtExPathes()->isEnabled());
    EXPECT_EQ(form->btnOK()->isEnabled(), form->OkAction()->isEnabled());
    return State{form->edtPath()->isEnabled(), form->edtExPathes()->isEnabled(),
                 form->OkAction()->isEnabled()};
  };
  struct Step {
    const char* name;
    std::function<void()> change;
    State expected;
  };
  // The steps form one sequence, each starting from what the previous one left. The tick set in
  // the third step lasts until the last, and the share and list steps begin with the paths seeded
  // by the fixture. OK needs a chosen kind, at least one tick, and a non-empty edit if the kind
  // has one; the remote kind has none.
  const Step steps[] = {
      // No kind chosen, nothing ticked.
      {"opened", [] {}, {false, false, false}},
      {"remote, nothing ticked", [&] { form->cmbCORBA()->click(); }, {false, false, false}},
      {"remote, one ticked", [&] { PressSpaceOn(*form, 0); }, {false, false, true}},
      {"share with a path", [&] { form->cmbShare()->click(); }, {true, false, true}},
      {"share, path cleared", [&] { form->edtPath()->clear(); }, {true, false, false}},
      {"share, path typed",
       [&] { QTest::keyClicks(form->edtPath(), "/srv"); },
       {true, false, true}},
      {"list", [&] { form->cmbExPathes()->click(); }, {false, true, true}},
      {"list cleared", [&] { form->edtExPathes()->clear(); }, {false, true, false}},
      {"list typed", [&] { form->edtExPathes()->setText("/a;/b"); }, {false, true, true}},
      {"list, unticked", [&] { PressSpaceOn(*form, 0); }, {false, true, false}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.change();
    const State s = state();
    EXPECT_EQ(s.path, step.expected.path);
    EXPECT_EQ(s.ex_pathes, step.expected.ex_pathes);
    EXPECT_EQ(s.ok, step.expected.ok);
  }
}

TEST_F(PropertyFormTest, OkSavesTheChoicesAndRunsTheUpdate) {
  // Starts from another kind, so the stored 1 can only come from the click on the share option.
  UpdaterParams->SetUserUpdateKind(4);
  auto form = Open();
  bool busy_during_run = false;
  on_run_ = [&] {
    // The settings are stored before the run starts; the button is off and the hourglass on.
    EXPECT_EQ(Stored()->UserUpdateKind(), 1);
    // The cursor pointer is tested before its shape is read, since overrideCursor() returns null
    // when none is set.
    busy_during_run = !form->btnOK()->isEnabled() && QApplication::overrideCursor() &&
                      QApplication::overrideCursor()->shape() == Qt::WaitCursor;
  };
  form->cmbShare()->click();
  form->edtPath()->setText("\\\\srv\\ClientUpdater");
  // The list of paths is saved although the share kind is chosen and does not use it.
  form->edtExPathes()->setText("\\\\c\\z");
  PressSpaceOn(*form, 3);
  PressSpaceOn(*form, 0);
  QTest::mouseClick(form->btnOK(), Qt::LeftButton);

  EXPECT_EQ(runs_, 1);
  EXPECT_TRUE(busy_during_run);
  // Null again means that the hourglass set for the run was taken off.
  EXPECT_EQ(QApplication::overrideCursor(), nullptr);
  EXPECT_EQ(opened_, 0);
  EXPECT_FALSE(form->isVisible());
  EXPECT_EQ(form->result(), QDialog::Accepted);
  const auto stored = Stored();
  EXPECT_EQ(stored->UserUpdateKind(), 1);
  // A path equal to the server's is stored empty, so it follows the server's.
  EXPECT_EQ(stored->Path(), "\\\\srv\\ClientUpdater");
  // Only this instance's server path changes. If the old path had been stored as the user's own,
  // Path() would still return it here.
  stored->SetServerPath("\\\\new\\ClientUpdater");
  EXPECT_EQ(stored->Path(), "\\\\new\\ClientUpdater");
  EXPECT_EQ(stored->ExPathes(), "\\\\c\\z");
  // The names are joined in list order: INI was unticked, REPORTS was ticked, and the required two
  // are always part of the result.
  EXPECT_EQ(stored->ResList(), "CLIENT;Updater;REPORTS");
}

TEST_F(PropertyFormTest, KindResolvedByTheServerIsStoredAsChosen) {
  // With kind 3 and the server's settings taken, the server's kind 2 decides which option is
  // checked. OK then stores that 2, so the 3 is gone from the user's settings.
  UpdaterParams->SetUserUpdateKind(3);
  UpdaterParams->SetServerUpdateKind(2);
  UpdaterParams->SetTakedServer(true);
  auto form = Open();
  EXPECT_TRUE(form->cmbCORBA()->isChecked());
  form->OkAction()->trigger();
  EXPECT_EQ(Stored()->UserUpdateKind(), 2);
  // The seeded "ini" comes back in the description's spelling, and the required components have
  // been added to it.
  EXPECT_EQ(Stored()->ResList(), "INI;CLIENT;Updater");
  EXPECT_EQ(runs_, 1);
}

TEST_F(PropertyFormTest, RemoteConnectionConnectsFirst) {
  UpdaterParams->SetUserUpdateKind(2);
  // An inactive server makes OK call open_no_body once before the update; the flag is then set,
  // and the run goes ahead.
  server_active_ = false;
  auto form = Open();
  form->OkAction()->trigger();
  EXPECT_EQ(opened_, 1);
  EXPECT_EQ(runs_, 1);
  EXPECT_EQ(form->result(), QDialog::Accepted);
}

TEST_F(PropertyFormTest, FailedConnectionLeavesTheDialogOpen) {
  UpdaterParams->SetUserUpdateKind(2);
  server_active_ = false;
  open_error_ = "Connection refused";
  auto form = Open();
  // A change that differs from the seeded selection, so that the check at the end can tell whether
  // the save came before the failed connection.
  PressSpaceOn(*form, 3);
  form->OkAction()->trigger();
  EXPECT_EQ(opened_, 1);
  // The exception stops the sequence, so the update never starts without a connection.
  EXPECT_EQ(runs_, 0);
  // Asserted, since the next lines index the first recorded box.
  ASSERT_EQ(ui_.boxes.size(), 1u);
  EXPECT_EQ(ui_.boxes[0].text,
            "Не удалось подключиться к серверу приложения. \r\rConnection refused");
  EXPECT_EQ(ui_.boxes[0].flags, static_cast<unsigned>(MB_ICONERROR));
  EXPECT_TRUE(form->isVisible());
  EXPECT_TRUE(form->btnOK()->isEnabled());
  EXPECT_EQ(QApplication::overrideCursor(), nullptr);
  // The settings were saved all the same.
  EXPECT_EQ(Stored()->ResList(), "INI;CLIENT;Updater;REPORTS");
  EXPECT_EQ(Stored()->UserUpdateKind(), 2);
}

TEST_F(PropertyFormTest, FailedUpdateLeavesTheDialogOpen) {
  UpdaterParams->SetUserUpdateKind(1);
  // An ENError is taken as already reported, so the dialog adds no box of its own and only becomes
  // usable again.
  on_run_ = [] { throw ENError::Create("Указанный путь: x не доступен. ", -1); };
  auto form = Open();
  form->OkAction()->trigger();
  EXPECT_EQ(runs_, 1);
  // The update run has shown its own box.
  EXPECT_TRUE(ui_.boxes.empty());
  EXPECT_TRUE(form->isVisible());
  EXPECT_TRUE(form->btnOK()->isEnabled());
  EXPECT_EQ(QApplication::overrideCursor(), nullptr);

  // An error of another kind escapes the run: it is shown, and the dialog stays too.
  on_run_ = [] { throw std::runtime_error("bad_alloc"); };
  // The same form is used a second time, which also shows that the first failure left OK in
  // working order.
  form->OkAction()->trigger();
  ASSERT_EQ(ui_.boxes.size(), 1u);
  EXPECT_EQ(ui_.boxes[0].text, "bad_alloc");
  EXPECT_TRUE(form->isVisible());
  EXPECT_TRUE(form->btnOK()->isEnabled());
}

// The three ways out are tried in turn on the same parameters. Each pass opens a new form, and the
// stored settings are compared once after the last, so a save in one of the passes would show.
TEST_F(PropertyFormTest, CancelSavesNothing) {
  UpdaterParams->SetUserUpdateKind(1);
  for (const char* how : {"button", "escape", "title bar"}) {
    SCOPED_TRACE(how);
    auto form = Open();
    // The kind, the path list and a tick are all changed, so each of the three stored values
    // checked at the end has something to lose.
    form->cmbExPathes()->click();
    form->edtExPathes()->setText("/elsewhere");
    PressSpaceOn(*form, 3);
    if (std::string(how) == "button") {
      QTest::mouseClick(form->btnCancel(), Qt::LeftButton);
    } else if (std::string(how) == "escape") {
      QTest::keyClick(form.get(), Qt::Key_Escape);
    } else {
      form->close();
    }
    EXPECT_FALSE(form->isVisible());
    EXPECT_EQ(form->result(), QDialog::Rejected);
  }
  EXPECT_EQ(runs_, 0);
  const auto stored = Stored();
  EXPECT_EQ(stored->UserUpdateKind(), 1);
  EXPECT_EQ(stored->ExPathes(), "\\\\a\\x;\\\\b\\y");
  // The original lower-case spelling is a trace in itself: saving would have written INI and added
  // the required names.
  EXPECT_EQ(stored->ResList(), "ini");
}

}  // namespace
}  // namespace sarnol

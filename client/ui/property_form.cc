#include "client/ui/property_form.h"

#include <QAction>
#include <QApplication>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <exception>

#include "client/kernel/base/boot_log.h"
#include "client/kernel/base/strings.h"
#include "client/kernel/base/user_interface.h"
#include "client/ui/display_text.h"
#include "client/ui/window_design.h"
#include "client/updater/resource_description.h"
#include "client/updater/update_run.h"
#include "client/updater/updater_params.h"

namespace sarnol {
namespace {

constexpr QSize kClientSize(634, 258);
constexpr QSize kTypeSize(364, 211);
constexpr QSize kListSize(251, 211);

// The hourglass while an action runs; the previous cursor comes back however the action ends.
class WaitCursor {
 public:
  WaitCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }
  ~WaitCursor() { QApplication::restoreOverrideCursor(); }
  WaitCursor(const WaitCursor&) = delete;
  WaitCursor& operator=(const WaitCursor&) = delete;
};

QLabel* NewLabel(const char* name, const char* caption, QWidget* parent, const QRect& place,
                 QWidget* buddy) {
  auto* label = new QLabel(QString::fromUtf8(caption), parent);
  label->setObjectName(name);
  label->setGeometry(place);
  label->setBuddy(buddy);
  return label;
}

}  // namespace

TPropertyForm::TPropertyForm(TPropertyFormActions actions)
    : actions_(WithDefaultActions(std::move(actions))) {
  setObjectName("PropertyForm");
  setWindowTitle(QString::fromUtf8("Обновление клиентской части"));
  setWindowFlags(kSystemMenuDialog);
  setFont(MsSansSerif(13));
  // A fixed single border: the user does not resize the dialog.
  setFixedSize(kClientSize);

  grpType_ = new QGroupBox(QString::fromUtf8("Тип обновления"), this);
  grpType_->setObjectName("grpType");
  anchors_.Add(grpType_, QRect(QPoint(8, 7), kTypeSize), akLeft | akTop | akBottom, kClientSize);
  cmbShare_ = new QRadioButton(QString::fromUtf8("Общая папка"), grpType_);
  cmbShare_->setObjectName("cmbShare");
  cmbShare_->setGeometry(10, 24, 113, 17);
  edtPath_ = new QLineEdit(grpType_);
  edtPath_->setObjectName("edtPath");
  edtPath_->setGeometry(122, 44, 230, 24);
  lblPath_ = NewLabel("lblPath", "Полный путь", grpType_, QRect(26, 48, 88, 16), edtPath_);
  cmbCORBA_ = new QRadioButton(QString::fromUtf8("Удаленное соединение"), grpType_);
  cmbCORBA_->setObjectName("cmbCORBA");
  cmbCORBA_->setGeometry(10, 91, 185, 17);
  cmbExPathes_ = new QRadioButton(QString::fromUtf8("Расширенный список"), grpType_);
  cmbExPathes_->setObjectName("cmbExPathes");
  cmbExPathes_->setGeometry(10, 147, 175, 17);
  edtExPathes_ = new QLineEdit(grpType_);
  edtExPathes_->setObjectName("edtExPathes");
  edtExPathes_->setGeometry(122, 167, 230, 24);
  lblExPathes_ =
      NewLabel("lblExPathes", "Список путей", grpType_, QRect(25, 171, 92, 16), edtExPathes_);

  grpList_ = new QGroupBox(QString::fromUtf8("Компоненты"), this);
  grpList_->setObjectName("grpList");
  anchors_.Add(grpList_, QRect(QPoint(378, 7), kListSize), akLeft | akTop | akRight | akBottom,
               kClientSize);
  lstList_ = new QListWidget(grpList_);
  lstList_->setObjectName("lstList");
  lstList_->setUniformItemSizes(true);
  anchors_.Add(lstList_, QRect(9, 23, 232, 175), akLeft | akTop | akRight | akBottom, kListSize);

  OkAction_ = new QAction("OK", this);
  OkAction_->setObjectName("OkAction");
  OkAction_->setToolTip(QString::fromUtf8("Принять изменения"));
  connect(OkAction_, &QAction::triggered, this, [this] { Guarded([this] { OkActionExecute(); }); });
  CancelAction_ = new QAction(QString::fromUtf8("Отмена"), this);
  CancelAction_->setObjectName("CancelAction");
  connect(CancelAction_, &QAction::triggered, this, [this] { CancelActionExecute(); });

  btnOK_ = new QPushButton(this);
  btnOK_->setObjectName("btnOK");
  btnOK_->setDefault(true);
  anchors_.Add(btnOK_, QRect(415, 227, 98, 25), akRight | akBottom, kClientSize);
  ok_link_.Bind(btnOK_, OkAction_);
  btnCancel_ = new QPushButton(this);
  btnCancel_->setObjectName("btnCancel");
  btnCancel_->setAutoDefault(false);
  anchors_.Add(btnCancel_, QRect(523, 227, 98, 25), akRight | akBottom, kClientSize);
  cancel_link_.Bind(btnCancel_, CancelAction_);

  Guarded([this] { FormCreate(); });

  // The rules run where the platform would run them on idle: after every change they read.
  for (QRadioButton* radio : {cmbShare_, cmbCORBA_, cmbExPathes_}) {
    connect(radio, &QRadioButton::toggled, this, [this] { aclPropertyUpdate(); });
  }
  for (QLineEdit* edit : {edtPath_, edtExPathes_}) {
    connect(edit, &QLineEdit::textChanged, this, [this] { aclPropertyUpdate(); });
  }
  connect(lstList_, &QListWidget::itemChanged, this,
          [this](QListWidgetItem* item) { lstListClickCheck(item); });
  aclPropertyUpdate();
}

void TPropertyForm::FormCreate() {
  FCountChecked = 0;
  switch (UpdaterParams->UpdateKind()) {
    case 1:
      cmbShare_->setChecked(true);
      break;
    case 2:
      cmbCORBA_->setChecked(true);
      break;
    case 4:
      cmbExPathes_->setChecked(true);
      break;
    default:
      break;
  }
  edtPath_->setText(QString::fromStdString(UpdaterParams->Path()));
  edtExPathes_->setText(QString::fromStdString(UpdaterParams->ExPathes()));

  lstList_->clear();
  ticked_.clear();
  const std::vector<TSettingsComponent> components = SettingsComponents();
  FResList.clear();
  for (const TSettingsComponent& component : components) {
    auto* item = new QListWidgetItem(DisplayText(component.caption));
    item->setSizeHint(QSize(0, 16));
    // A required component is ticked, and the user cannot untick it.
    item->setFlags(component.required
                       ? Qt::ItemIsSelectable
                       : Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsUserCheckable);
    item->setCheckState(component.ticked ? Qt::Checked : Qt::Unchecked);
    FResList.push_back(component.name);
    if (component.ticked) ++FCountChecked;
    ticked_.push_back(component.ticked);
    lstList_->addItem(item);
  }
}

void TPropertyForm::aclPropertyUpdate() {
  edtPath_->setEnabled(cmbShare_->isChecked());
  lblPath_->setEnabled(edtPath_->isEnabled());
  edtExPathes_->setEnabled(cmbExPathes_->isChecked());
  lblExPathes_->setEnabled(edtExPathes_->isEnabled());
  OkActionUpdate();
}

void TPropertyForm::OkActionUpdate() {
  OkAction_->setEnabled(FCountChecked > 0 &&
                        ((cmbShare_->isChecked() && !edtPath_->text().isEmpty()) ||
                         cmbCORBA_->isChecked() ||
                         (cmbExPathes_->isChecked() && !edtExPathes_->text().isEmpty())));
}

void TPropertyForm::lstListClickCheck(QListWidgetItem* item) {
  const int row = lstList_->row(item);
  if (row < 0 || static_cast<size_t>(row) >= ticked_.size()) return;
  const bool ticked = item->checkState() == Qt::Checked;
  if (ticked == ticked_[row]) return;
  ticked_[row] = ticked;
  FCountChecked += ticked ? 1 : -1;
  aclPropertyUpdate();
}

void TPropertyForm::Save() {
  TUpdaterParams& params = *UpdaterParams;
  int kind = 0;
  if (cmbShare_->isChecked()) {
    kind = 1;
  } else if (cmbCORBA_->isChecked()) {
    kind = 2;
  } else if (cmbExPathes_->isChecked()) {
    kind = 4;
  }
  params.SetUserUpdateKind(kind);
  params.SetPath(edtPath_->text().toStdString());
  params.SetExPathes(edtExPathes_->text().toStdString());
  std::vector<std::string> names;
  for (int i = 0; i < lstList_->count(); ++i) {
    if (lstList_->item(i)->checkState() == Qt::Checked) names.push_back(FResList.at(i));
  }
  params.SetResList(JoinStrings(names, ";"));
}

void TPropertyForm::OkActionExecute() {
  Save();
  btnOK_->setEnabled(false);
  // The button comes back however the run ends; a successful one closes the dialog.
  struct ButtonBack {
    QPushButton* button;
    ~ButtonBack() { button->setEnabled(true); }
  } button_back{btnOK_};
  {
    WaitCursor wait;
    if (cmbCORBA_->isChecked() && !actions_.is_server_active()) {
      try {
        actions_.open_no_body();
      } catch (const Exception& e) {
        ShowMessageBox("Не удалось подключиться к серверу приложения. \r\r" + e.Message(),
                       MB_ICONERROR);
        return;
      }
    }
    try {
      actions_.run_update();
    } catch (const Exception&) {
      // The update run has shown its error box; the dialog stays for another try.
      return;
    }
  }
  done(QDialog::Accepted);
}

void TPropertyForm::CancelActionExecute() {
  done(QDialog::Rejected);
}

void TPropertyForm::reject() {
  CancelActionExecute();
}

void TPropertyForm::resizeEvent(QResizeEvent* event) {
  QDialog::resizeEvent(event);
  anchors_.Apply();
}

void TPropertyForm::Guarded(const std::function<void()>& handler) {
  try {
    handler();
  } catch (const std::exception& e) {
    ShowMessageBox(e.what(), MB_ICONERROR);
  }
}

}  // namespace sarnol

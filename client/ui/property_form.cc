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
#include <utility>

#include "client/kernel/base/boot_log.h"
#include "client/kernel/base/en_error.h"
#include "client/kernel/base/user_interface.h"
#include "client/platform/runtime/scope_exit.h"
#include "client/ui/display_text.h"
#include "client/ui/window_design.h"

namespace sarnol {
namespace {

constexpr QSize kClientSize(634, 258);
constexpr QSize kTypeSize(364, 211);
// Used both as the size of grpList_ and as the reference size for the anchors of lstList_ inside
// it. The list's rectangle leaves 251 - (9 + 232) = 10 pixels on the right and 211 - (23 + 175) =
// 13 below.
constexpr QSize kListSize(251, 211);

QLabel* NewLabel(const char* name, const char* caption, QWidget* parent, const QRect& place,
                 QWidget* buddy) {
  auto* label = new QLabel(QString::fromUtf8(caption), parent);
  label->setObjectName(name);
  label->setGeometry(place);
  label->setBuddy(buddy);
  return label;
}

}  // namespace

TPropertyForm::TPropertyForm(PropertyFormActions actions) : model_(std::move(actions)) {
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

  FormCreate();

  // Every change goes to the model, and the rules run where the platform would run them on idle:
  // after every change they read.
  const std::pair<QRadioButton*, int> kinds[] = {{cmbShare_, SettingsModel::kShareKind},
                                                 {cmbCORBA_, SettingsModel::kServerKind},
                                                 {cmbExPathes_, SettingsModel::kListKind}};
  for (const auto& [radio, kind] : kinds) {
    connect(radio, &QRadioButton::toggled, this, [this, kind](bool checked) {
      if (checked) model_.SetKind(kind);
      aclPropertyUpdate();
    });
  }
  connect(edtPath_, &QLineEdit::textChanged, this, [this](const QString& text) {
    model_.SetPath(text.toStdString());
    aclPropertyUpdate();
  });
  connect(edtExPathes_, &QLineEdit::textChanged, this, [this](const QString& text) {
    model_.SetExPathes(text.toStdString());
    aclPropertyUpdate();
  });
  connect(lstList_, &QListWidget::itemChanged, this,
          [this](QListWidgetItem* item) { lstListClickCheck(item); });
  aclPropertyUpdate();
}

void TPropertyForm::FormCreate() {
  Guarded([this] { model_.Load(); });
  switch (model_.Kind()) {
    case SettingsModel::kShareKind:
      cmbShare_->setChecked(true);
      break;
    case SettingsModel::kServerKind:
      cmbCORBA_->setChecked(true);
      break;
    case SettingsModel::kListKind:
      cmbExPathes_->setChecked(true);
      break;
    default:
      break;
  }
  edtPath_->setText(QString::fromStdString(model_.Path()));
  edtExPathes_->setText(QString::fromStdString(model_.ExPathes()));

  lstList_->clear();
  for (const SettingsComponent& component : model_.Components()) {
    auto* item = new QListWidgetItem(DisplayText(component.caption));
    item->setSizeHint(QSize(0, 16));
    // A required component is ticked, and the user cannot untick it.
    item->setFlags(component.required
                       ? Qt::ItemIsSelectable
                       : Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsUserCheckable);
    item->setCheckState(component.ticked ? Qt::Checked : Qt::Unchecked);
    lstList_->addItem(item);
  }
}

void TPropertyForm::aclPropertyUpdate() {
  edtPath_->setEnabled(model_.PathEnabled());
  // The labels follow their edits, so the edit's state must be set first.
  lblPath_->setEnabled(edtPath_->isEnabled());
  edtExPathes_->setEnabled(model_.ExPathesEnabled());
  lblExPathes_->setEnabled(edtExPathes_->isEnabled());
  OkActionUpdate();
}

void TPropertyForm::OkActionUpdate() {
  OkAction_->setEnabled(model_.OkEnabled());
}

void TPropertyForm::lstListClickCheck(QListWidgetItem* item) {
  const int row = lstList_->row(item);
  if (row < 0 || static_cast<size_t>(row) >= model_.Components().size()) return;
  const bool ticked = item->checkState() == Qt::Checked;
  // itemChanged also reports changes other than the tick, and the setCheckState below raises it
  // again from inside this handler. When the model already holds the same tick there is nothing to
  // pass on, which also ends that nested call.
  if (ticked == model_.Components()[row].ticked) return;
  if (!model_.SetTicked(row, ticked)) {
    // A required component keeps its tick.
    item->setCheckState(Qt::Checked);
    return;
  }
  aclPropertyUpdate();
}

void TPropertyForm::OkActionExecute() {
  btnOK_->setEnabled(false);
  // The button comes back however the run ends; a successful one closes the dialog.
  const ScopeExit button_back([this] { btnOK_->setEnabled(true); });
  {
    // The hourglass while the settings are applied; the previous cursor comes back however it ends.
    QApplication::setOverrideCursor(Qt::WaitCursor);
    const ScopeExit restore_cursor([] { QApplication::restoreOverrideCursor(); });
    if (!model_.Accept()) return;
  }
  done(QDialog::Accepted);
}

void TPropertyForm::CancelActionExecute() {
  done(QDialog::Rejected);
}

// QDialog sends both Esc and the close button here, so they end the dialog just as Cancel does.
// CancelActionExecute must keep calling done() and not reject(), or the two would call each other
// without end.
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
    ShowMessageBox(UserErrorText(e), MB_ICONERROR);
  }
}

}  // namespace sarnol

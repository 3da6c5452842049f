/*
 * Builds and runs a modal message box sized to its text. ShowDlg hands over the type, texts and
 * button set, Init measures and lays out in a fixed order, and exec returns the result of the
 * button clicked. Panel sizes, their hidden flags, msg_margins_ and info_fills_ form the shared
 * layout state, which Realign turns into positions, so a change to them needs a Realign after it.
 * An error has its own OK and a details toggle instead of the button row, and gets size limits
 * that are worked out again at each toggle.
 */
#include "client/ui/msg_dlg.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextEdit>
#include <algorithm>
#include <cmath>

#include "client/kernel/base/en_error.h"
#include "client/kernel/base/process_names.h"
#include "client/kernel/base/strings.h"
#include "client/platform/runtime/text_encoding.h"
#include "client/ui/display_text.h"
#include "client/ui/window_design.h"

namespace sarnol {
namespace {

// The designed sizes of the form and its panels.
constexpr int kFormWidth = 536;
constexpr int kFormHeight = 235;
constexpr int kTopHeight = 75;
constexpr int kIconWidth = 42;
constexpr int kInfoBtnsWidth = 94;
constexpr int kButtonsHeight = 34;
constexpr int kInfoHeight = 127;
constexpr int kInfoMargin = 8;

// Several kinds may carry is_default; CreateButtons gives the role to the first one chosen in
// member order, so with "Да" and "Отмена" it goes to "Да".
struct ButtonKind {
  const char* caption;
  int result;
  bool is_default;
};

// By TMsgDlgBtn member. The OK caption is a Cyrillic О and a Latin K.
constexpr ButtonKind kButtonKinds[] = {
    {"Да", mrYes, true},
    {"Нет", mrCancel, false},
    {"\u041EK", mrOk, true},
    {"Нет", mrCancel, false},
    {"Отмена", mrAbort, true},
    {"Повторить", mrRetry, false},
    {"Игнорировать", mrIgnore, false},
    {"Все", mrAll, false},
    {"Нет для всех", mrNoToAll, false},
    {"Да для всех", mrYesToAll, false},
    {"", mrNone, false},
    {"Закрыть", mrClose, false},
};

// The client width of a text control: inside its frame and beside an always shown scroll bar.
int ClientWidth(const QTextEdit* memo) {
  // A memo 400 wide with a frame of 1 and a scroll bar of 17 leaves 400 - 2 - 17 = 381.
  int width = memo->width() - 2 * memo->frameWidth();
  if (memo->verticalScrollBarPolicy() == Qt::ScrollBarAlwaysOn) {
    width -= memo->style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, memo);
  }
  return width;
}

// No horizontal scroll bar is taken off, since NewMemo turns it off.
int ClientHeight(const QTextEdit* memo) {
  return memo->height() - 2 * memo->frameWidth();
}

// A text control that reads like a label or a read-only field: it never takes Enter.
QTextEdit* NewMemo(QWidget* parent) {
  auto* memo = new QTextEdit(parent);
  memo->setAcceptRichText(false);
  memo->setReadOnly(true);
  memo->setTabChangesFocus(true);
  // Tab passes over the texts and stays with the buttons, while a click can still select text.
  memo->setFocusPolicy(Qt::ClickFocus);
  memo->setLineWrapMode(QTextEdit::WidgetWidth);
  // The same wrapping as MeasureText uses, so the shown lines break where the measured ones did.
  memo->setWordWrapMode(QTextOption::WordWrap);
  memo->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  return memo;
}

}  // namespace

TMsgDlg::TMsgDlg() {
  setWindowFlags(kSystemMenuDialog);
  setObjectName("MsgDlg");
  // Init replaces this font before it measures any text.
  setFont(DesignFont({"Tahoma"}, 13));
  resize(kFormWidth, kFormHeight);

  pnlTop_ = new QWidget(this);
  pnlTop_->setObjectName("pnlTop");
  pnlTop_->resize(kFormWidth, kTopHeight);
  pnlIcon_ = new QWidget(pnlTop_);
  pnlIcon_->setObjectName("pnlIcon");
  pnlIcon_->resize(50, kTopHeight);
  imgIcon_ = new QLabel(pnlIcon_);
  imgIcon_->setObjectName("imgIcon");
  imgIcon_->resize(32, 32);
  pnlMsg_ = new QWidget(pnlTop_);
  pnlMsg_->setObjectName("pnlMsg");
  memMsg_ = NewMemo(pnlMsg_);
  memMsg_->setObjectName("memMsg");
  memMsg_->setFrameShape(QFrame::NoFrame);
  memMsg_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // MeasureText also uses no document margin; one here would make the message larger than
  // measured.
  memMsg_->document()->setDocumentMargin(0);
  // The message looks like a label: the form's colour behind it.
  memMsg_->viewport()->setAutoFillBackground(false);
  memMsg_->setStyleSheet("QTextEdit { background: transparent; }");

  pnlInfoBtns_ = new QWidget(pnlTop_);
  pnlInfoBtns_->setObjectName("pnlInfoBtns");
  pnlInfoBtns_->resize(kInfoBtnsWidth, kTopHeight);
  btnOk_ = new QPushButton("OK", pnlInfoBtns_);
  btnOk_->setObjectName("btnOk");
  btnOk_->setGeometry(7, 8, 80, 25);
  connect(btnOk_, &QPushButton::clicked, this, [this] { done(mrOk); });
  btnInfo_ = new QPushButton(pnlInfoBtns_);
  btnInfo_->setObjectName("btnInfo");
  btnInfo_->setGeometry(7, 43, 80, 25);

  pnlButtons_ = new QWidget(this);
  pnlButtons_->setObjectName("pnlButtons");
  pnlButtons_->resize(kFormWidth, kButtonsHeight);

  pnlInfo_ = new QWidget(this);
  pnlInfo_->setObjectName("pnlInfo");
  pnlInfo_->resize(kFormWidth, kInfoHeight);
  memInfo_ = NewMemo(pnlInfo_);
  memInfo_->setObjectName("memInfo");
  memInfo_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);

  actShowInfo_ = new QAction(">>", this);
  actShowInfo_->setObjectName("actShowInfo");
  connect(actShowInfo_, &QAction::triggered, this, [this] { actShowInfoExecute(); });
  actHideInfo_ = new QAction("<<", this);
  actHideInfo_->setObjectName("actHideInfo");
  connect(actHideInfo_, &QAction::triggered, this, [this] { actHideInfoExecute(); });
  actCopyInfo_ = new QAction(this);
  actCopyInfo_->setObjectName("actCopyInfo");
  actCopyInfo_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_C));
  connect(actCopyInfo_, &QAction::triggered, this, [this] { actCopyInfoExecute(); });
  // The shortcut works only once the action belongs to a widget.
  addAction(actCopyInfo_);
  // The details start hidden, so the button starts on the show action; each action then binds the
  // other one.
  info_link_.Bind(btnInfo_, actShowInfo_);

  // The read-only texts would take Ctrl+C for their selection; the dialog's copy comes first.
  memMsg_->installEventFilter(this);
  memInfo_->installEventFilter(this);
  HideCaret(memMsg_);
  HideCaret(memInfo_);
  Realign();
}

void TMsgDlg::HideCaret(QTextEdit* memo) {
  memo->setCursorWidth(0);
}

// The type, texts and buttons must be set before Init, which reads them to lay out the window. The
// dialog lives on the stack and is gone when the result is returned. The sender is not used.
int TMsgDlg::ShowDlg(TMsgDlgType dlg_type, QObject* /*sender*/, const std::string& msg,
                     const std::string& info, TMsgDlgButtons buttons) {
  TMsgDlg dlg;
  dlg.SetDlgType(dlg_type);
  dlg.SetInfo(info);
  dlg.SetDlgMessage(msg);
  dlg.SetDlgBtns(buttons);
  if (!dlg.Init()) return mrNone;
  return dlg.exec();
}

// Returns the result of the clicked button's row in kButtonKinds, or mrCancel for Esc and the
// title bar. With no buttons chosen the row is hidden, and only those two close the dialog.
int TMsgDlg::ShowConfirmation(QObject* sender, const std::string& msg, TMsgDlgButtons buttons) {
  return ShowDlg(mtConfirmation, sender, msg, "", buttons);
}

int TMsgDlg::ShowInformation(QObject* sender, const std::string& msg, TMsgDlgButtons buttons) {
  return ShowDlg(mtInformation, sender, msg, "", buttons);
}

int TMsgDlg::ShowWarning(QObject* sender, const std::string& msg, TMsgDlgButtons buttons) {
  return ShowDlg(mtWarning, sender, msg, "", buttons);
}

std::pair<std::string, std::string> TMsgDlg::ExceptionTexts(const std::exception& e) {
  const UserErrorTexts texts = UserErrorTextsOf(e);
  return {NormalizeLineBreaks(texts.message), NormalizeLineBreaks(texts.details)};
}

// An error needs no button set, as PreparePanels shows btnOk_ instead of the row. The result is
// dropped because closing the dialog offers no choice.
void TMsgDlg::ShowException(QObject* sender, const std::exception& e) {
  const auto [message, details] = ExceptionTexts(e);
  ShowDlg(mtError, sender, message, details, 0);
}

// Takes sizes meant for 120 dpi: at 96 dpi 70 becomes 56, and 8 becomes 6 (6.4 rounded).
int TMsgDlg::ScaleValue(int n) const {
  // Multiply-divide rounding to the nearest, as the platform's MulDiv.
  const long long product = static_cast<long long>(n) * logicalDpiY();
  // Half a unit is added with the product's sign before the division truncates, so negative values
  // round to the nearest too.
  return static_cast<int>((product * 2 + (product >= 0 ? 120 : -120)) / 240);
}

// The order matters: the font and panels settle the room for the message, the message settles the
// width the details wrap to, and the height is summed once every panel has its size. sizeable_
// comes first because SetClientSize depends on it.
bool TMsgDlg::Init() {
  sizeable_ = FDlgType == mtError;
  setFont(QApplication::font("QMessageBox"));
  PreparePanels();
  LayoutMessage();
  PrepareInfo();
  CreateButtons();
  // Without details the toggle is disabled through its bound action.
  actShowInfo_->setEnabled(!FInfo.empty());
  UpdateHeight();
  SetIcon();
  setWindowTitle(QString::fromStdString(ApplicationTitle));
  CentreOnScreen(this, size() + QSize(NonClientWidth(), NonClientHeight()));
  if (FDlgType != mtCustom) QApplication::beep();
  // The error dialog's size limits depend on its final width, known once it is on screen.
  QMetaObject::invokeMethod(
      this, [this] { AfterShow(); }, Qt::QueuedConnection);
  return true;
}

void TMsgDlg::PreparePanels() {
  pnlInfo_->hide();
  // While this is false the details panel keeps its own height, which PrepareInfo is about to set.
  info_fills_ = false;
  pnlInfoBtns_->setVisible(FDlgType == mtError);
  if (FDlgType == mtError) btnOk_->setDefault(true);
  // Later steps ask isHidden, not isVisible: before the dialog is shown, isVisible is false for
  // every panel.
  pnlButtons_->setVisible(FBtns != 0 && FDlgType != mtError);
  pnlIcon_->resize(kIconWidth, pnlIcon_->height());
  Realign();
}

// Lays the text out in a temporary document with the control's font. A width below 1 means no
// wrapping. Fractions round up so that the last word or line still fits. Empty text gives an
// invalid size of -1 by -1, which both callers rule out beforehand.
QSize TMsgDlg::MeasureText(const QTextEdit* control, const std::string& text, int width) {
  if (text.empty()) return {};
  QTextDocument doc;
  doc.setDefaultFont(control->font());
  doc.setDocumentMargin(0);
  QTextOption option = doc.defaultTextOption();
  option.setWrapMode(width >= 1 ? QTextOption::WordWrap : QTextOption::NoWrap);
  doc.setDefaultTextOption(option);
  doc.setPlainText(DisplayText(text));
  doc.setTextWidth(width >= 1 ? width : -1);
  return {static_cast<int>(std::ceil(doc.idealWidth())),
          static_cast<int>(std::ceil(doc.size().height()))};
}

// Tries the message unwrapped first: if it fits half the screen and the panel's height, it is
// centred and the window takes its width. Otherwise it is wrapped, and the window grows up to a
// height limit, beyond which the text scrolls.
void TMsgDlg::LayoutMessage() {
  memMsg_->clear();
  FMsg = Trim(FMsg);
  if (FMsg.empty()) {
    // Only an error must say something; other types keep the designed size with an empty message.
    if (FDlgType != mtError) return;
    FMsg = "Ошибка";
  }
  const char last = FMsg.back();
  // The stop is added to FMsg itself, so the copied text has it too. Comparing one byte works in
  // UTF-8, where no byte of a longer character equals an ASCII mark.
  if (last != '.' && last != '!' && last != '?') FMsg += '.';
  memMsg_->setPlainText(DisplayText(FMsg));

  QSize r = MeasureText(memMsg_, FMsg, 0);
  const QScreen* s = screen();
  const int screen_width = s ? s->geometry().width() : 1024;
  // Half the screen less what stands beside the text: on a screen 1920 wide with 136 pixels taken,
  // 960 - 136 = 824.
  const int max_w = screen_width / 2 - (width() - memMsg_->width());
  if (r.width() < max_w && r.height() < ClientHeight(memMsg_)) {
    SetClientSize(
        r.width() + msg_margins_.left + msg_margins_.right + width() - ClientWidth(memMsg_),
        height());
    // A text 16 high in a panel of 75 gets a top margin of (75 - 16) / 2 = 29.
    msg_margins_.top = (pnlMsg_->height() - r.height()) / 2;
    Realign();
    // The whole document is selected because setAlignment on the control would centre only the
    // current paragraph.
    QTextCursor all(memMsg_->document());
    all.select(QTextCursor::Document);
    QTextBlockFormat centred;
    centred.setAlignment(Qt::AlignHCenter);
    all.mergeBlockFormat(centred);
    return;
  }
  r = MeasureText(memMsg_, FMsg, max_w);
  // With a work area of 1040, a button row of 34 and a frame of 30, this is 346 - 34 - 30 - 10 =
  // 272.
  const int max_h = WorkAreaHeight() / 3 - (pnlButtons_->isHidden() ? 0 : pnlButtons_->height()) -
                    NonClientHeight() - 10;
  if (r.height() > max_h) {
    r.setHeight(max_h);
    memMsg_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    // The scroll bar's width is added so that it does not narrow the text and change the measured
    // wrapping.
    r.setWidth(r.width() + ScrollBarSize());
  }
  SetClientSize(r.width() + width() - memMsg_->width() + 10, height());
  const int client_height = ClientHeight(memMsg_);
  // The panel only grows: a text lower than the designed panel leaves it as it is.
  if (client_height < r.height()) {
    pnlTop_->resize(pnlTop_->width(), pnlTop_->height() + r.height() - client_height);
  }
  // Qt holds back resize events while a window is hidden, so the panels must be placed explicitly
  // here.
  Realign();
}

// Fits the height of the details panel to its text, up to a third of the work area less 10.
void TMsgDlg::PrepareInfo() {
  if (FInfo.empty()) return;
  memInfo_->setPlainText(DisplayText(FInfo));
  pnlInfo_->show();
  // Gives the memo its real width, which the wrapping below is measured against.
  Realign();
  const QSize r = MeasureText(memInfo_, FInfo, ClientWidth(memInfo_) - ScrollBarSize());
  // With the panel at 127, the memo at 111 and a text 60 high: 127 + 60 - 111 + 10 = 86.
  const int wanted = pnlInfo_->height() + r.height() - memInfo_->height() + 10;
  const int limit = WorkAreaHeight() / 3 - 10;
  pnlInfo_->resize(pnlInfo_->width(), std::min(wanted, limit));
  // The dialog opens without the details; the toggle brings them up.
  pnlInfo_->hide();
  Realign();
}

// Creates a button for each chosen member, adding up the row's width, and only then places them,
// since centring needs the total.
void TMsgDlg::CreateButtons() {
  if (pnlButtons_->isHidden()) return;
  const int h = pnlButtons_->height() - ScaleValue(8);
  const int top = (pnlButtons_->height() - h) / 2;
  const int min_width = ScaleValue(70);
  const int gap = ScaleValue(10);
  QPushButton* default_button = nullptr;
  int row_width = 0;
  for (int member = mbYes; member <= mbClose; ++member) {
    if (!(FBtns & (1u << member))) continue;
    const ButtonKind& kind = kButtonKinds[member];
    auto* button = new QPushButton(QString::fromUtf8(kind.caption), pnlButtons_);
    button->setObjectName(QString("btn%1").arg(member));
    const int result = kind.result;
    // A button without a result (help) leaves the dialog open, as a modal result of 0 does.
    if (result != mrNone)
      connect(button, &QPushButton::clicked, this, [this, result] { done(result); });
    if (kind.is_default && !default_button) default_button = button;
    const int text_width = button->fontMetrics().horizontalAdvance(button->text());
    button->resize(std::max(text_width + ScaleValue(10), min_width), h);
    // Gaps stand between buttons only, so the first one adds none.
    row_width += button->width() + (buttons_.empty() ? 0 : gap);
    buttons_.push_back(button);
  }
  // FBtns may hold only bits that match no member; the empty row is hidden so that UpdateHeight
  // leaves it out.
  if (buttons_.empty()) {
    pnlButtons_->hide();
    return;
  }
  if (default_button) {
    default_button->setDefault(true);
    default_button->setFocus();
  }
  // A row wider than a short message's box would lose buttons beyond its edges.
  if (row_width + 2 * gap > pnlButtons_->width()) {
    // A row of 600 with gaps of 8 needs 616; in a panel of 400 the window widens by 216. Realign
    // then updates the panel's width, which the centring below reads.
    SetClientSize(width() + row_width + 2 * gap - pnlButtons_->width(), height());
    Realign();
  }
  int left = (pnlButtons_->width() - row_width) / 2;
  for (QPushButton* button : buttons_) {
    button->move(left, top);
    left += button->width() + gap;
  }
}

// Makes the window as high as its shown panels together.
void TMsgDlg::UpdateHeight() {
  int h = pnlTop_->height();
  if (!pnlButtons_->isHidden()) h += pnlButtons_->height();
  if (!pnlInfo_->isHidden()) h += pnlInfo_->height();
  SetClientSize(width(), h);
  // From here on shown details take all the height left below the other panels, so dragging the
  // window's lower edge resizes them alone.
  info_fills_ = !pnlInfo_->isHidden();
  Realign();
}

// Runs after the layout because Realign does not move the icon: it is centred once, in the panel's
// final height.
void TMsgDlg::SetIcon() {
  QStyle::StandardPixmap pixmap;
  switch (FDlgType) {
    case mtWarning:
      pixmap = QStyle::SP_MessageBoxWarning;
      break;
    case mtError:
      pixmap = QStyle::SP_MessageBoxCritical;
      break;
    case mtInformation:
      pixmap = QStyle::SP_MessageBoxInformation;
      break;
    case mtConfirmation:
      pixmap = QStyle::SP_MessageBoxQuestion;
      break;
    default:
      imgIcon_->clear();
      return;
  }
  imgIcon_->setPixmap(style()->standardIcon(pixmap, nullptr, this).pixmap(32, 32));
  imgIcon_->resize(32, 32);
  imgIcon_->move((pnlIcon_->width() - 32) / 2 + ScaleValue(5), (pnlIcon_->height() - 32) / 2);
}

// Runs from the event loop once exec has shown the window. The outer width measured now becomes
// the smallest width an error dialog can be dragged to.
void TMsgDlg::AfterShow() {
  UpdateHeight();
  FInitWidth = frameGeometry().width();
  if (FDlgType == mtError) ApplyErrorLimits();
}

// With the details hidden, the smallest and largest heights are both the current one, so only the
// width can be dragged. With them shown, the height is free upwards.
void TMsgDlg::ApplyErrorLimits() {
  if (FDlgType != mtError) return;
  // The limits are of the outer size; Qt's are of the client area.
  const int nc_width = NonClientWidth();
  const int nc_height = NonClientHeight();
  QSize min_size = size();
  QSize max_size = size();
  max_size.setWidth(QWIDGETSIZE_MAX);
  min_size.setWidth(std::max(0, FInitWidth - nc_width));
  if (!pnlInfo_->isHidden()) {
    max_size.setHeight(QWIDGETSIZE_MAX);
    min_size.setHeight(
        std::max(0, pnlTop_->height() + std::min(pnlInfo_->height() / 2, 100) - nc_height));
  }
  setMinimumSize(min_size);
  setMaximumSize(max_size);
}

// Must come before UpdateHeight on a toggle: the old limits would hold the window at its former
// height.
void TMsgDlg::ClearSizeLimits() {
  setMinimumSize(0, 0);
  setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
}

void TMsgDlg::actShowInfoExecute() {
  pnlInfo_->show();
  info_link_.Bind(btnInfo_, actHideInfo_);
  ClearSizeLimits();
  UpdateHeight();
  ApplyErrorLimits();
}

void TMsgDlg::actHideInfoExecute() {
  pnlInfo_->hide();
  info_link_.Bind(btnInfo_, actShowInfo_);
  ClearSizeLimits();
  UpdateHeight();
  ApplyErrorLimits();
}

void TMsgDlg::actCopyInfoExecute() {
  // The outer Trim removes the line break again when there are no details.
  QApplication::clipboard()->setText(QString::fromStdString(Trim(FMsg + "\r\n" + FInfo)));
}

void TMsgDlg::reject() {
  // Esc and the title bar close the dialog as its cancel buttons do.
  done(mrCancel);
}

void TMsgDlg::resizeEvent(QResizeEvent* event) {
  QDialog::resizeEvent(event);
  Realign();
}

bool TMsgDlg::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::ShortcutOverride &&
      static_cast<QKeyEvent*>(event)->matches(QKeySequence::Copy)) {
    return true;  // left unaccepted, so the dialog's Ctrl+C runs
  }
  return QDialog::eventFilter(watched, event);
}

// A fixed size also stops the user from resizing; only an error dialog, which is sizeable, can be
// dragged.
void TMsgDlg::SetClientSize(int width, int height) {
  if (sizeable_) {
    resize(width, height);
  } else {
    setFixedSize(width, height);
  }
}

// Stacks the message, buttons and details from the top at the window's full width, reading the
// heights the panels have now. Callers therefore resize a panel first and then call this.
void TMsgDlg::Realign() {
  const int w = width();
  int y = 0;
  pnlTop_->setGeometry(0, y, w, pnlTop_->height());
  y += pnlTop_->height();
  if (!pnlButtons_->isHidden()) {
    pnlButtons_->setGeometry(0, y, w, pnlButtons_->height());
    y += pnlButtons_->height();
  }
  // In a window 300 high with a top panel of 75 and no button row, filling details get 225.
  const int info_height = info_fills_ ? std::max(0, height() - y) : pnlInfo_->height();
  pnlInfo_->setGeometry(0, y, w, info_height);
  memInfo_->setGeometry(kInfoMargin, kInfoMargin, std::max(0, w - 2 * kInfoMargin),
                        std::max(0, info_height - 2 * kInfoMargin));

  const int top_height = pnlTop_->height();
  pnlIcon_->setGeometry(0, 0, pnlIcon_->width(), top_height);
  int right = w;
  if (!pnlInfoBtns_->isHidden()) {
    right -= pnlInfoBtns_->width();
    pnlInfoBtns_->setGeometry(right, 0, pnlInfoBtns_->width(), top_height);
  }
  // The message takes what the icon and toggle panels leave: 536 - 42 - 94 = 400 in an error of
  // the designed width.
  pnlMsg_->setGeometry(pnlIcon_->width(), 0, std::max(0, right - pnlIcon_->width()), top_height);
  memMsg_->setGeometry(msg_margins_.left, msg_margins_.top,
                       std::max(0, pnlMsg_->width() - msg_margins_.left - msg_margins_.right),
                       std::max(0, top_height - msg_margins_.top - msg_margins_.bottom));
}

int TMsgDlg::WorkAreaHeight() const {
  const QScreen* s = screen();
  return s ? s->availableGeometry().height() : 768;
}

int TMsgDlg::ScrollBarSize() const {
  return style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, this);
}

// What the title bar and borders add to the client height.
int TMsgDlg::NonClientHeight() const {
  return frameGeometry().height() - height();
}

int TMsgDlg::NonClientWidth() const {
  return frameGeometry().width() - width();
}

}  // namespace sarnol

// Forbidden: the user interface logic has no Qt.
#include <QPainter>

// Forbidden: the analysis layer runs without Qt.
#include <QString>

// The service's small helpers, one concern per file under text/ and sys/;
// this header gathers them for code that uses several.
#pragma once

#include "service/sys/connection.h"
#include "service/sys/files.h"
#include "service/sys/log.h"
#include "service/text/chunk_key.h"
#include "service/text/content_type.h"
#include "service/text/form.h"
#include "service/text/json_text.h"
#include "service/text/numbers.h"
#include "service/text/random.h"

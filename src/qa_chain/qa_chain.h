#pragma once

// The QA chain module's interface: the writer that continues the chain and appends whole,
// signed records (writer.h), and the builders of its eight record types (records.h).

#include "qa_chain/records.h"
#include "qa_chain/writer.h"

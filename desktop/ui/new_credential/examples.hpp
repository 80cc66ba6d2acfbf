// The row under the paste field: three sample texts the owner can drop into the field with
// one click, and a link to fill a credential in by hand. The samples are shaped like real
// credentials and work nowhere. GUI thread only.
#pragma once

#include <array>
#include <string_view>

#include "common/secret.hpp"

namespace tovrel::desktop::ui::new_credential {

struct Example {
  std::string_view chip;
  std::string_view text;
};

inline constexpr std::array<Example, 3> kExamples{{
    {"API key", "sk-ant-api03-examplesexamplesexamplesexamples"},
    {".env file",
     "# .env.example\n"
     "STRIPE_SECRET_KEY=sk_test_exampleexample00\n"
     "OPENAI_API_KEY=sk-proj-exampleexample00\n"
     "GITHUB_TOKEN=ghp_exampleexampleexample0\n"
     "DB_PASSWORD=hunter2\n"},
    {"Database URL", "postgresql://app_user:placeholder@db.example.com:5432/shop"},
}};

// Draws the row; a chip replaces the pasted text with its sample. True when "Fill in by
// hand…" was clicked.
bool examples(SecretBytes& text);

}  // namespace tovrel::desktop::ui::new_credential

// The floor of a script hook: a process that reads its standard input, creates a JavaScriptCore
// context with the engine options the script runner uses, evaluates one expression and prints
// its value: a reply that the application accepts as the result of a turn hook.
#include <JavaScriptCore/JavaScript.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

int main()
{
    setenv("GIGACAGE_ENABLED", "0", 1);
    setenv("JSC_useJIT", "false", 1);

    std::string request;
    char buffer[65536];
    size_t read = 0;
    while ((read = std::fread(buffer, 1, sizeof buffer, stdin)) > 0)
        request.append(buffer, read);

    JSGlobalContextRef context = JSGlobalContextCreate(nullptr);
    JSStringRef expression = JSStringCreateWithUTF8CString("JSON.stringify({prompt: 'A reply of the floor.'})");
    JSValueRef value = JSEvaluateScript(context, expression, nullptr, nullptr, 1, nullptr);
    JSStringRef text = value ? JSValueToStringCopy(context, value, nullptr) : nullptr;
    if (!text)
        return 1;
    std::vector<char> utf8(JSStringGetMaximumUTF8CStringSize(text));
    JSStringGetUTF8CString(text, utf8.data(), utf8.size());
    std::fputs(utf8.data(), stdout);
    JSStringRelease(text);
    JSStringRelease(expression);
    JSGlobalContextRelease(context);
    return request.empty() ? 1 : 0;
}

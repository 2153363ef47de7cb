// An example script. It runs with every reply of the chat or folder it is given to;
// docs/scripts.md lists everything a script can use.
module.exports = {
  name: "Example Script",

  // Before each reply: what the prompt returns is added to the system prompt.
  prompt: ({ agent, turn, trigger }, state = {}) => ({
    prompt: `You are ${agent.name}. This is turn ${turn}.` +
      (state.away ? " The user was away for a while; welcome them back." : ""),
    temperature: 0.7,
    state: { ...state, away: false },
  }),

  // After each reply: what is shown instead of the reply (the reply itself is kept).
  reply: (context, text) => text.replaceAll("\n\n\n", "\n\n"),

  // Every ten minutes: remember when the chat has been quiet for an hour.
  tickEvery: 600,
  tick: ({ idle_seconds }, state = {}) =>
    idle_seconds > 3600 && !state.away ? { state: { ...state, away: true } } : {},
};

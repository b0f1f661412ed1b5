/* The page contents ("On this page") of the site's template: fills
 * <nav id="toc"> with links to the headings of the page, the first heading
 * level that occurs more than once at the top and the level below it nested
 * under each. Written for the offline site in place of the bootstrap-toc
 * plugin, which the template loads from a CDN; it keeps that plugin's
 * interface (Toc.init) and markup (ul.nav > li > a.nav-link), which the
 * template's stylesheet and scrollspy expect. */
(function($) {
  function anchor($h) {
    if ($h.attr("id")) return $h.attr("id");
    // Headings inside a section carry the section's id, not their own.
    var $sec = $h.closest("section[id], div.section[id]");
    if ($sec.length && $sec.children(":header").first().is($h)) return $sec.attr("id");
    var base = $h.text().trim().toLowerCase().replace(/[^\w]+/g, "-").replace(/^-|-$/g, "") || "section";
    var id = base, n = 1;
    while (document.getElementById(id)) id = base + "-" + n++;
    $h.attr("id", id);
    return id;
  }

  function link($h) {
    var text = $h.attr("data-toc-text") || $h.clone().find(".anchor").remove().end().text().trim();
    return $("<li/>").append(
      $("<a/>", { "class": "nav-link", href: "#" + anchor($h) }).text(text));
  }

  window.Toc = {
    init: function(opts) {
      var $nav = opts.$nav;
      if (!$nav || !$nav.length) return;
      var $hs = opts.$scope.not("[data-toc-skip]");
      var top = 0;
      for (var i = 1; i <= 6 && !top; i++) {
        if ($hs.filter("h" + i).length > 1) top = i;
      }
      if (!top) top = $hs.length ? +$hs[0].tagName.substring(1) : 1;
      var $root = $("<ul/>", { "class": "nav nav-pills flex-column" });
      var $sub = null;
      $hs.each(function() {
        var level = +this.tagName.substring(1);
        if (level === top) {
          $root.append(link($(this)));
          $sub = null;
        } else if (level === top + 1 && $root.children().length) {
          if (!$sub) {
            $sub = $("<ul/>", { "class": "nav nav-pills flex-column" });
            $root.children().last().append($sub);
          }
          $sub.append(link($(this)));
        }
      });
      $nav.attr("data-toggle", "toc").append($root);
    }
  };
})(jQuery);
